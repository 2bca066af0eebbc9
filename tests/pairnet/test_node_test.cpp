// kiv-test-node itself: it comes up with a broker on its network host and ends when told to.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "support/pairnet_fixture.hpp"
#include "support/netns.hpp"

namespace kiv::pairnet_test {
namespace {

class TestNode : public PairnetTest {};

TEST_F(TestNode, ReportsItsBrokerAndHostAndEndsWhenTold) {
  NodeProcess* node = start_node("solo", false);
  ASSERT_NE(node, nullptr);
  auto client = brain(*node);
  auto status = client.net_status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->node_id_hex, node->node_id());
  EXPECT_EQ(status->addr, node->addr());
  // The node key lives in its home, so a restart keeps the id.
  EXPECT_TRUE(node->stop());
  NodeProcess* again = start_node("solo", false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->node_id(), node->node_id());
  ::kill(again->pid(), SIGTERM);
  EXPECT_TRUE(again->wait_exit(20s));
}

// Under the common umask 022, a node that makes its own home and serves a session at an endpoint with a perch
// (info.json rewritten, .info.lock made, effects.log written) leaves nothing there open to the group or others.
TEST_F(TestNode, ItsHomeIsTheUsersAloneAfterASession) {
  const mode_t old_umask = ::umask(022);
  NodeProcess* node = start_node("solo", false);
  ::umask(old_umask);
  ASSERT_NE(node, nullptr);
  const fs::path home = home_of("solo");
  env_set("KIV_HOME", home.string());
  const fs::path perch = *store::perch_dir("ling");
  ASSERT_TRUE(store::create_private_dirs(perch));
  ASSERT_TRUE(store::write_info(perch, store::InfoJson::make("ling", "now", 1, "sess", "ready_agent")));
  env_unset("KIV_HOME");

  auto client = brain(*node);
  json::Value spawn = {{"program", "/bin/sh"}, {"args", {"-c", "echo hi; sleep 30"}}, {"rows", 24}, {"cols", 80},
                       {"endpoint", "ling"}};
  ASSERT_TRUE(client.send_request("spawn", spawn));
  bool spawned = false;
  for (int i = 0; i < 50 && !spawned; ++i) {
    auto ev = client.read_event(5s);
    ASSERT_TRUE(ev.has_value()) << ev.error().message;
    spawned = std::holds_alternative<ipc::Spawned>(*ev);
  }
  ASSERT_TRUE(spawned);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(perch / ".info.lock") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(perch / ".info.lock")) << "the broker never recorded the session in its perch";
  EXPECT_TRUE(node->stop());

  std::vector<std::string> open_to_others;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      open_to_others.push_back(fmt::format("{:04o} {}", st.st_mode & 07777, p.string()));
  };
  check(home);
  for (const auto& e : fs::recursive_directory_iterator(home)) check(e.path());
  EXPECT_TRUE(open_to_others.empty()) << fmt::format("{}", fmt::join(open_to_others, "\n"));
  EXPECT_TRUE(fs::exists(home / "effects.log"));
  EXPECT_TRUE(fs::exists(home / "identity" / "node.key"));

  // Tried as another user would: a child of another uid, the test's directory open for it to walk into.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can try as another user here";
  fs::permissions(home.parent_path(), fs::perms(0755));
  std::vector<std::string> paths = {home.string()};
  for (const auto& e : fs::recursive_directory_iterator(home)) paths.push_back(e.path().string());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    int opened = 0;
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ++opened;
        ::close(fd);
      }
    }
    ::_exit(std::min(opened, 254));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "of " << paths.size() << " paths, this many opened by uid 65534";
}

// A node that would announce itself on every interface refuses the machine's own network namespace. Its home
// cannot be made, so a node that failed to refuse would end at its key, before any network.
TEST_F(TestNode, DiscoveryOnAPortRefusesTheMachinesNamespace) {
  if (testing_support::outside_machine_namespace()) GTEST_SKIP() << "this test runs in a namespace of its own";
  std::string err;
  const int rc = testing_support::run_program(
      {KIV_TEST_NODE_BIN, "--home", "/proc/kiv-no-home", "--port", "7700", "--discovery"}, &err);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("--discovery with --port runs only in a network namespace other than the machine's own"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kiv::pairnet_test
