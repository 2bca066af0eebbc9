// The data home is the user's alone: what the stores make is 0700 and 0600 whatever the umask, a directory
// another user can write or that is not ours is refused by name, and links and FIFOs planted where the stores
// create or replace a file are refused or not followed.
#include "kiv/store/private_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/ranges.h>

#include "kiv/base/env.hpp"
#include "kiv/json/value.hpp"
#include "kiv/platform/machine_guid.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/machine_id.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PrivateHome : public testing::TempHomeTest {
 protected:
  // A data home the stores make themselves, below the test's own directory.
  fs::path fresh_home(std::string_view name) {
    const fs::path h = home() / name;
    env_set("KIV_HOME", h.string());
    return h;
  }
  fs::path perch(std::string_view name) {
    auto dir = *perch_dir(name);
    EXPECT_TRUE(create_private_dirs(dir));
    EXPECT_TRUE(write_info(dir, InfoJson::make(std::string(name), "now", 1, "sess", "ready_agent")));
    return dir;
  }
};

class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(PrivateHome, EverythingTheStoresMakeIsTheUsersAloneUnderUmask022) {
  Umask open_umask(022);
  const fs::path h = fresh_home("h");
  ASSERT_TRUE(load_or_create_node_key(node_key_path()));
  ASSERT_TRUE(machine_id(testing::no_machine_guid));
  ASSERT_TRUE(SubnetStore{}.save());
  ASSERT_TRUE(RosterStore{}.save());
  ASSERT_TRUE(PeerAddrStore{}.save_to(peer_addrs_path()));
  const fs::path dir = perch("ling");
  ASSERT_TRUE(set_viewer_count(dir, 2));
  ASSERT_TRUE(spool_enqueue(dir, "sender", "hello from the wan", "op-1"));
  auto db = spool_open(dir);  // held open so that the -wal and -shm files are there to check
  ASSERT_TRUE(db);
  ASSERT_TRUE(agents_open(owlery_dir()));

  std::vector<std::string> open_to_others;
  auto check = [&](const fs::path& p) {
    if ((mode_of(p) & 077) != 0) open_to_others.push_back(fmt::format("{:04o} {}", mode_of(p), p.string()));
  };
  check(h);
  size_t seen = 0;
  for (const auto& e : fs::recursive_directory_iterator(h)) {
    check(e.path());
    ++seen;
  }
  EXPECT_TRUE(open_to_others.empty()) << fmt::format("{}", fmt::join(open_to_others, "\n"));
  for (const char* name : {"spool.db", "spool.db-wal", "spool.db-shm", ".has-messages", ".info.lock", "info.json"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(owlery_dir() / ".registry"));
  EXPECT_GE(seen, 15u);
}

TEST_F(PrivateHome, ADirectoryOthersCanWriteOrNotOursIsRefusedByName) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& home, const fs::path& perch)> spoil;  // the directory named
    std::string why;
    bool needs_chown = false;
  } cases[] = {
      {"data home open to all",
       [](const fs::path& h, const fs::path&) { fs::permissions(h, fs::perms(0777)); return h; },
       "can be written by other users (mode 0777)"},
      {"owlery writable by a group with another member",
       [](const fs::path& h, const fs::path&) {
         fs::permissions(h / "owlery", fs::perms(0770));
         // nogroup: the group of the unprivileged user "nobody".
         const fs::path owlery = h / "owlery";
         if (::chown(owlery.c_str(), static_cast<uid_t>(-1), 65534) != 0 || group_is_private(65534, ::geteuid()))
           return fs::path();
         return h / "owlery";
       },
       "can be written by other users (mode 0770)", true},
      {"perch writable by others",
       [](const fs::path&, const fs::path& p) { fs::permissions(p, fs::perms(0703)); return p; },
       "can be written by other users (mode 0703)"},
      {"perch of another user",
       [](const fs::path&, const fs::path& p) {
         if (::chown(p.c_str(), kOther, static_cast<gid_t>(-1)) != 0) return fs::path();
         return p;
       },
       fmt::format("belongs to uid {}, not {}", kOther, ::geteuid()), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path h = fresh_home(fmt::format("case{}", n++));
    const fs::path dir = perch("ling");
    const fs::path named = c.spoil(h, dir);
    if (named.empty()) {
      ASSERT_TRUE(c.needs_chown);
      continue;  // not root: a directory cannot be given away here
    }
    const std::string expected = fmt::format("{} {}", named.string(), c.why);
    auto info = write_info(dir, InfoJson::make("ling", "now", 1, "sess", "ready_agent"));
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().message, expected) << c.what;
    auto lock = set_viewer_count(dir, 1);
    ASSERT_FALSE(lock) << c.what;
    EXPECT_EQ(lock.error().message, expected) << c.what;
    auto spooled = spool_enqueue(dir, "sender", "hello", "op-1");
    ASSERT_FALSE(spooled) << c.what;
    EXPECT_EQ(spooled.error().to_string(), expected) << c.what;
    EXPECT_FALSE(fs::exists(dir / "spool.db")) << c.what;
  }
}

// Runs `op` on a thread; when it has not returned within the bound, `unstick` is called so the thread can end,
// and the case fails.
template <class Op>
auto bounded(Op op, const std::function<void()>& unstick) {
  std::atomic<bool> done{false};
  decltype(op()) result{};
  std::thread t([&] {
    result = op();
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool hung = !done;
  if (hung) unstick();
  t.join();
  EXPECT_FALSE(hung) << "the call waited on a FIFO";
  return result;
}

TEST_F(PrivateHome, PlantedLinksAndFifosAreRefusedOrNotFollowed) {
  // Each returns the refusal's message, or "" when the call succeeds.
  auto lock = [](const fs::path& d) -> std::string {
    auto r = set_viewer_count(d, 2);
    return r ? "" : r.error().message;
  };
  auto spool = [](const fs::path& d) -> std::string {
    auto r = spool_enqueue(d, "s", "hello", "op");
    return r ? "" : r.error().to_string();
  };
  auto info = [](const fs::path& d) -> std::string {
    auto r = write_info(d, InfoJson::make("ling", "later", 1, "sess", "ready_agent"));
    return r ? "" : r.error().message;
  };
  struct Case {
    const char* name;     // what is planted in the perch
    const char* planted;  // "link" to a path of the stranger's, or "fifo"
    std::function<std::string(const fs::path&)> run;
    std::string why;  // the refusal expected, after the planted path; empty when the call succeeds
  } cases[] = {
      {".info.lock", "link", lock, "is a symlink"},
      {".info.lock", "fifo", lock, "is not a regular file"},
      {"spool.db", "link", spool, "is a symlink"},
      {"spool.db-wal", "link", spool, "is a symlink"},
      {"spool.db", "fifo", spool, "is not a regular file"},
      {".has-messages", "link", spool, ""},
      {"info.json.tmp", "link", info, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = fmt::format("{} as a {}", c.name, c.planted);
    fresh_home(fmt::format("case{}", n++));
    const fs::path dir = perch("ling");
    const fs::path stranger = home() / fmt::format("stranger{}", n);
    write_file(stranger / "kept", "the stranger's own bytes");
    const fs::path at = dir / c.name;
    std::vector<int> unstuck;
    if (std::string_view(c.planted) == "link") {
      fs::create_symlink(stranger / "made", at);
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    }
    const std::string message = bounded([&] { return c.run(dir); },
                                        [&] {
                                          // A reader and a writer let a blocked open of either kind return.
                                          unstuck.push_back(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                                          unstuck.push_back(::open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
                                        });
    for (int fd : unstuck)
      if (fd >= 0) ::close(fd);
    if (c.why.empty()) {
      EXPECT_EQ(message, "") << what;
    } else {
      EXPECT_EQ(message, fmt::format("{} {}", at.string(), c.why)) << what;
    }
    EXPECT_EQ(read_file(stranger / "kept"), "the stranger's own bytes") << what;
    EXPECT_EQ(testing::dir_names(stranger), std::vector<std::string>{"kept"}) << what;
  }
}

// Links in the path above the data home are the machine's own layout (/home or TMPDIR a link): every store, the
// spool and the agent registry work there as in a plain directory.
TEST_F(PrivateHome, LinksAboveTheDataHomeAreFollowed) {
  const fs::path real = home() / "real";
  fs::create_directories(real / "deeper");
  fs::create_symlink(real, home() / "linked");
  fs::create_symlink(home() / "linked" / "deeper", home() / "twice");
  for (const fs::path& h : {home() / "linked" / "h", home() / "twice" / "users" / "h"}) {
    env_set("KIV_HOME", h.string());
    ASSERT_TRUE(load_node_key()) << h;
    ASSERT_TRUE(machine_id(testing::no_machine_guid)) << h;
    ASSERT_TRUE(RosterStore{}.save()) << h;
    ASSERT_TRUE(record_peer_addr(peer_addrs_path(), "peer", json::Value("127.0.0.1:1"))) << h;
    const fs::path dir = perch("ling");
    ASSERT_TRUE(set_viewer_count(dir, 2)) << h;
    auto spooled = spool_enqueue(dir, "sender", "hello", "op-1");
    ASSERT_TRUE(spooled) << h << ": " << spooled.error().to_string();
    EXPECT_EQ(spool_count(dir), 1) << h;
    auto db = agents_open(owlery_dir());
    ASSERT_TRUE(db) << h << ": " << db.error().to_string();
    ASSERT_TRUE(db->exec(fmt::format("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES "
                                     "('ling', '127.0.0.1:9', {}, 'now')",
                                     ::getpid())
                             .c_str()));
    EXPECT_EQ(agents_lookup_address("ling", owlery_dir()), "127.0.0.1:9") << h;
  }
}

// A data home, or a directory in it, that is a link another user owns could be repointed by them: refused by
// name. The user's own links, and root's, are followed.
TEST_F(PrivateHome, ALinkAnotherUserOwnsInTheDataHomeIsRefused) {
  constexpr uid_t kOther = 65534;
  if (::geteuid() == kOther) GTEST_SKIP() << "runs as the other user";
  const fs::path real = home() / "real";
  ASSERT_TRUE(create_private_dirs(real / "owlery"));
  const fs::path link = home() / "h";
  fs::create_symlink(real, link);
  env_set("KIV_HOME", link.string());
  const fs::path dir = perch("ling");
  if (::lchown(link.c_str(), kOther, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a link away here";
  auto info = write_info(dir, InfoJson::make("ling", "now", 1, "sess", "ready_agent"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, fmt::format("{} is a symlink of uid {}, not {}", link.string(), kOther, ::geteuid()));
  auto spooled = spool_enqueue(dir, "sender", "hello", "op-1");
  ASSERT_FALSE(spooled);
  EXPECT_EQ(spooled.error().to_string(), info.error().message);
}

// A home writable by its group is the user's alone when the group has no other member (made under umask 002 on
// a system of private groups); a group with another member is refused.
TEST_F(PrivateHome, AHomeOpenToTheOwnersPrivateGroupIsAccepted) {
  const fs::path h = fresh_home("h");
  const fs::path dir = perch("ling");
  fs::permissions(h, fs::perms(0775));
  if (group_is_private(::getegid(), ::geteuid())) {
    EXPECT_TRUE(write_info(dir, InfoJson::make("ling", "now", 1, "sess", "ready_agent")));
    EXPECT_TRUE(spool_enqueue(dir, "sender", "hello", "op-1"));
  }
  // nogroup: the group of the unprivileged user "nobody", never private to us.
  constexpr gid_t kShared = 65534;
  if (::chown(h.c_str(), static_cast<uid_t>(-1), kShared) != 0 || group_is_private(kShared, ::geteuid()))
    GTEST_SKIP() << "no group of another member to give the home to here";
  fs::permissions(h, fs::perms(0775));
  auto info = write_info(dir, InfoJson::make("ling", "now", 1, "sess", "ready_agent"));
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message, fmt::format("{} can be written by other users (mode 0775)", h.string()));
}

}  // namespace
}  // namespace kiv::store
