#include "kiv/store/atomic.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"
#include "store_fixture.hpp"
#include "support/writer_race.hpp"

namespace kiv::store {
namespace {

using testing::dir_names;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class AtomicWrite : public testing::TempHomeTest {};

TEST_F(AtomicWrite, LeavesOnlyTheTargetWithTheBytes) {
  fs::create_directories(home() / "d");
  const fs::path target = home() / "d" / "roster.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  ASSERT_TRUE(write_atomic(target, std::string("second\0bytes", 12)));
  EXPECT_EQ(read_file(target), std::string("second\0bytes", 12));
  EXPECT_EQ(dir_names(home() / "d"), std::vector<std::string>{"roster.json"});
}

TEST_F(AtomicWrite, MissingDirectoryFailsAndLeavesNothing) {
  auto r = write_atomic(home() / "absent" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(home() / "absent"));
}

TEST_F(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory in the target's place refuses the rename with an error that is not retried.
  write_file(home() / "d" / "x.json" / "inner", "");
  auto r = write_atomic(home() / "d" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(home() / "d" / "x.json.tmp"));
}

TEST_F(AtomicWrite, SecretFilesAreOwnerOnlyEvenOverAStaleTemporary) {
  fs::create_directories(home() / "d");
  write_file(home() / "d" / "node.key.tmp", "stale");
  fs::permissions(home() / "d" / "node.key.tmp", fs::perms(0666));
  ASSERT_TRUE(write_atomic(home() / "d" / "node.key", "k", FileMode::Secret));
  EXPECT_EQ(mode_of(home() / "d" / "node.key"), 0600u);
  ASSERT_TRUE(write_atomic(home() / "d" / "plain", "p"));
  EXPECT_EQ(mode_of(home() / "d" / "plain") & 0600u, 0600u);
}

TEST_F(AtomicWrite, APlantedTemporaryIsReplacedNotFollowed) {
  fs::create_directories(home() / "d");
  write_file(home() / "victim", "the user's own file");
  const fs::path target = home() / "d" / "info.json";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a link to another file", [&](const fs::path& tmp) { fs::create_symlink(home() / "victim", tmp); }},
      {"a link to nowhere", [&](const fs::path& tmp) { fs::create_symlink(home() / "made-through-link", tmp); }},
      {"a file open to all", [](const fs::path& tmp) {
         write_file(tmp, "stale");
         fs::permissions(tmp, fs::perms(0666));
       }},
  };
  for (const auto& c : cases) {
    c.plant(atomic_temp_path(target));
    ASSERT_TRUE(write_atomic(target, c.what)) << c.what;
    EXPECT_EQ(read_file(target), c.what);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.what;
    EXPECT_EQ(mode_of(target), 0600u) << c.what;
    EXPECT_EQ(read_file(home() / "victim"), "the user's own file") << c.what;
    EXPECT_FALSE(fs::exists(home() / "made-through-link")) << c.what;
    EXPECT_EQ(dir_names(home() / "d"), std::vector<std::string>{"info.json"}) << c.what;
  }
}

TEST_F(AtomicWrite, AWriteTheDiskCutsShortLeavesNoTemporary) {
  // A file size limit stands in for a full disk: the write fails part way with EFBIG.
  fs::create_directories(home() / "d");
  const fs::path target = home() / "d" / "roster.json";
  ASSERT_TRUE(write_atomic(target, "old"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_atomic(target, std::string(4096, 'x'));
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut write must fail";
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(dir_names(home() / "d"), std::vector<std::string>{"roster.json"});
}

TEST_F(AtomicWrite, WritersOfOnePathTakeTurns) {
  // Without the writers' lock, one writer renames the shared temporary away and the other's rename fails.
  fs::create_directories(home() / "d");
  const fs::path target = home() / "d" / "shared.json";
  const std::string contents[] = {std::string(4096, 'a'), std::string(8192, 'b'), std::string(100, 'c')};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& text : contents) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 100; ++i)
        if (!write_atomic(target, text)) ++failures;
    });
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto seen = read_file(target);
      if (seen.empty()) continue;
      bool whole = false;
      for (const auto& text : contents) whole = whole || seen == text;
      if (!whole) ++torn;
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(fs::exists(home() / "d" / "shared.json.tmp"));
}

TEST_F(AtomicWrite, WritersInSeveralProcessesNeverExposeAPartialFile) {
  fs::create_directories(home() / "d");
  const fs::path target = home() / "d" / "shared.json";
  const std::vector<std::string> contents = {std::string(64 << 10, 'a'), std::string(96 << 10, 'b'),
                                             std::string(10, 'c')};
  ASSERT_TRUE(write_atomic(target, contents[2]));
  const auto race = testing_support::race_writer_processes(
      contents, 150, [&](const std::string& text) { return write_atomic(target, text).has_value(); },
      [&] { return read_file(target); });
  ASSERT_EQ(race.writers, contents.size());
  ASSERT_EQ(race.finished, race.writers) << "writers did not finish";
  EXPECT_EQ(race.failed, 0u);
  EXPECT_EQ(race.torn_reads, 0) << "of " << race.reads << " reads";
  EXPECT_EQ(dir_names(home() / "d"), std::vector<std::string>{"shared.json"});
}

TEST(AtomicTempPath, NamesTheTemporaryBesideTheTarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/roster.json", "/d/roster.json.tmp"},
      {"/d/node.key", "/d/node.key.tmp"},
      {"/d/..", "/d/../epoch.tmp"},
      {"/", "/epoch.tmp"},
      {"/d/sub/", "/d/sub.tmp"},
      {"rel", "rel.tmp"},
      {"/d/bad\xff", "/d/epoch.tmp"},
  };
  for (const auto& [target, tmp] : cases) EXPECT_EQ(atomic_temp_path(target), fs::path(tmp)) << target;
}

struct RenameScript {
  std::vector<IoError> failures;  // returned in order, then success
  int calls = 0;
  std::vector<int64_t> pauses;
};

IoResult<void> run_script(RenameScript& s, uint32_t limit) {
  return rename_with_retry("a", "b",
                           {.attempts = limit,
                            .rename = [&](const fs::path&, const fs::path&) -> IoResult<void> {
                              int i = s.calls++;
                              if (i < static_cast<int>(s.failures.size()))
                                return std::unexpected(s.failures[static_cast<size_t>(i)]);
                              return {};
                            },
                            .pause = [&](std::chrono::milliseconds pause) { s.pauses.push_back(pause.count()); }});
}

TEST(RenameWithRetry, RetriesTransientRefusalsWithGrowingPauses) {
  RenameScript nine{std::vector<IoError>(9, IoError::from_errno(EACCES))};
  EXPECT_TRUE(run_script(nine, 10));
  EXPECT_EQ(nine.calls, 10);
  EXPECT_EQ(nine.pauses, (std::vector<int64_t>{2, 4, 6, 8, 10, 12, 14, 16, 18}));

  RenameScript always{std::vector<IoError>(20, IoError::from_errno(EBUSY))};
  auto r = run_script(always, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EBUSY);
  EXPECT_EQ(always.calls, 10);
  EXPECT_EQ(always.pauses.size(), 9u);

  RenameScript other{{IoError::from_errno(ENOENT)}};
  EXPECT_FALSE(run_script(other, 10));
  EXPECT_EQ(other.calls, 1);
  EXPECT_TRUE(other.pauses.empty());
}

TEST(RenameWithRetry, ClassifiesErrors) {
  const std::pair<IoError, bool> cases[] = {
      {IoError::from_errno(EACCES), true}, {IoError::from_errno(EPERM), true},
      {IoError::from_errno(EBUSY), true},  {IoError::from_errno(ENOENT), false},
      {IoError::from_errno(EIO), false},   {IoError::from_errno(EPIPE), false},
      {IoError::from_errno(EXDEV), false}, {IoError{IoKind::PermissionDenied, "denied", {}}, true},
      {IoError::other("x"), false},
  };
  for (const auto& [error, retry] : cases) EXPECT_EQ(is_retryable_rename_error(error), retry) << error.message;
  EXPECT_EQ(rename_backoff(1).count(), 2);
  EXPECT_EQ(rename_backoff(25).count(), 50);
  EXPECT_EQ(rename_backoff(1000).count(), 50);
}

TEST_F(AtomicWrite, PrivateDirectoriesAreCreatedOwnerOnly) {
  ASSERT_TRUE(create_private_dirs(home() / "a" / "b"));
  EXPECT_EQ(mode_of(home() / "a"), 0700u);
  EXPECT_EQ(mode_of(home() / "a" / "b"), 0700u);
  write_file(home() / "file", "");
  EXPECT_FALSE(create_private_dirs(home() / "file" / "sub"));
}

TEST_F(AtomicWrite, AnOpenIdentityDirectoryOfOursIsMadePrivateWhenWrittenTo) {
  fs::create_directories(identity_dir());
  fs::permissions(identity_dir(), fs::perms(0755));
  testing::StderrCapture err;
  ASSERT_TRUE(SubnetStore{}.save());
  ASSERT_TRUE(SubnetStore{}.save());
  const auto lines = testing::lines_with(err.text(), "IDENTITY_DIR_");
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("IDENTITY_DIR_TIGHTENED: {} had mode 0755; now 0700", identity_dir().string()));
}

TEST_F(AtomicWrite, OnlyTheIdentityDirectoryIsTightened) {
  // A directory of the caller's choosing outside the data home's identity directory is the caller's.
  fs::create_directories(home() / "elsewhere");
  fs::permissions(home() / "elsewhere", fs::perms(0755));
  fs::create_directories(identity_dir());
  fs::permissions(identity_dir(), fs::perms(0750));
  testing::StderrCapture err;
  ASSERT_TRUE(SubnetStore{}.save_to(home() / "elsewhere" / "subnet.json"));
  EXPECT_EQ(mode_of(home() / "elsewhere"), 0755u);
  EXPECT_EQ(mode_of(identity_dir()), 0750u);
  // A file in a directory below identity/ tightens identity/ itself.
  ASSERT_TRUE(create_private_dirs(trust_dir()));
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  EXPECT_EQ(mode_of(trust_dir()), 0700u);
  EXPECT_EQ(testing::lines_with(err.text(), "IDENTITY_DIR_TIGHTENED:").size(), 1u);
}

TEST_F(AtomicWrite, AnIdentityDirectoryOfAnotherUserIsLeftReportedAndRefused) {
  fs::create_directories(identity_dir());
  fs::permissions(identity_dir(), fs::perms(0777));
  constexpr uid_t kOther = 65534;
  if (::geteuid() == kOther || ::chown(identity_dir().c_str(), kOther, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot give a directory to another user here";
  testing::StderrCapture err;
  auto saved = SubnetStore{}.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().to_string(),
            fmt::format("subnet store io: {} belongs to uid {}, not {}", identity_dir().string(), kOther, ::geteuid()));
  EXPECT_FALSE(fs::exists(subnet_path()));
  const auto lines = testing::lines_with(err.text(), "IDENTITY_DIR_");
  EXPECT_EQ(mode_of(identity_dir()), 0777u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("IDENTITY_DIR_NOT_OURS: {} belongs to uid {}, not to uid {}; mode 0777 left as it is",
                                  identity_dir().string(), kOther, ::geteuid()));
}

}  // namespace
}  // namespace kiv::store
