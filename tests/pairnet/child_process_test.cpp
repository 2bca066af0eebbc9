// The child-process helper the node and interop harnesses stop their processes with: each step of the stop
// ends what it can, what ends by itself is told apart from what had to be signalled, and the child is always
// reaped.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace kiv::testing_support {
namespace {

using namespace std::chrono_literals;

// The first line the child writes, within 30 s.
std::string first_line(const ChildProcess& child) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 30s;
  char ch = 0;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(child.stdout_fd(), &ch, 1) != 1 || ch == '\n') break;
    line += ch;
  }
  return line;
}

TEST(ChildProcess, StopEndsEveryChildByTheFirstStepThatWorksAndReapsIt) {
  struct Case {
    const char* name;
    const char* script;  // says "ready" once its signal handling is set
    std::chrono::milliseconds grace;
    std::optional<int> status;  // what stop() reports
  };
  const Case cases[] = {
      {"ends at the end of its input", "echo ready; read line; exit 3", 30s, 3},
      {"ends only on SIGTERM", "echo ready; exec sleep 60", 200ms, std::nullopt},
      {"ignores SIGTERM too", "trap '' TERM; echo ready; exec sleep 60", 200ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    ASSERT_TRUE(child.spawn({"/bin/sh", "-c", c.script}, {"PATH=/usr/bin:/bin"}));
    ASSERT_EQ(first_line(child), "ready");
    const pid_t pid = child.pid();
    EXPECT_EQ(child.stop(c.grace), c.status);
    EXPECT_EQ(child.pid(), -1);
    // Reaped: nothing, not even a zombie, is left under the id.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(ChildProcess, WaitGivesTheExitStatusOrTheSignalAbove128) {
  ChildProcess exits, killed;
  ASSERT_TRUE(exits.spawn({"/bin/sh", "-c", "exit 7"}, {}));
  ASSERT_TRUE(killed.spawn({"/bin/sh", "-c", "kill -TERM $$"}, {}));
  EXPECT_EQ(exits.wait(30s), 7);
  EXPECT_EQ(killed.wait(30s), 128 + SIGTERM);
  EXPECT_EQ(exits.wait(0ms), std::nullopt) << "a reaped child has nothing more to wait for";
}

TEST(ChildProcess, AProgramThatCannotRunIsNoChild) {
  ChildProcess child;
  EXPECT_FALSE(child.spawn({"/nonexistent/kiv-no-program"}, {}));
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.stdin_fd(), -1);
  EXPECT_EQ(child.stop(0ms), std::nullopt);
}

}  // namespace
}  // namespace kiv::testing_support
