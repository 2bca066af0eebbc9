/*
 * Runs real child processes on pseudo-terminals and checks terminal size, resizing, exit codes,
 * killing, failed starts, inherited descriptors and the environment. Most tests call spawn, which
 * opens a pair, starts the command on the slave and closes the parent's slave. They then drain the
 * master with read_until_eio, which ends once no process holds the slave any more, and where the
 * exit code matters they call wait after that.
 */
#include "kiv/platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// Reads the master until EIO (every slave closed) or the deadline; returns what was read and whether EIO ended it.
std::pair<std::string, bool> read_until_eio(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Worked out anew on each turn, so output arriving in pieces does not stretch the limit. The
    // clock can pass the deadline after the loop test, and poll takes a negative timeout as "wait
    // forever", hence the clamp to 0.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // A timeout (0) and a failed poll such as EINTR (-1) both go back to the deadline test.
    if (::poll(&p, 1, left < 0 ? 0 : left) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached on end of file or a read error; EIO alone gives true, so a plain 0 from read is not
    // taken for the slaves having closed.
    return {out, n < 0 && errno == EIO};
  }
  return {out, false};
}

// The program path and the argument list are separate: "sh" is argv[0], and the script is the
// operand of -c.
PtyCommand sh(const std::string& script) {
  return PtyCommand{"/bin/sh", {"sh", "-c", script}, std::nullopt, environment_snapshot()};
}

// Members are destroyed in reverse order, so the child goes first, while the master is still open.
struct Spawned {
  PtyPair pair;
  std::unique_ptr<PtyChild> child;
};

Spawned spawn(const PtyCommand& cmd, uint16_t rows = 24, uint16_t cols = 80) {
  auto pair = open_pty(rows, cols);
  EXPECT_TRUE(pair.has_value());
  auto pid = spawn_on_pty(pair->slave.get(), cmd);
  EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().message);
  // The child has its own descriptors for the slave. If the parent kept this one, the master would
  // never report EIO and read_until_eio would run to its deadline.
  pair->slave.reset();
  return Spawned{std::move(*pair), std::make_unique<PtyChild>(pid.value_or(0))};
}

TEST(PtyTest, ChildSeesTheSizeAndOutputEndsWithEio) {
  auto s = spawn(sh("stty size"), 30, 100);
  auto [out, eio] = read_until_eio(s.pair.master.get());
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_TRUE(eio);
  // 999 lies outside the range of exit codes, so a failed wait cannot pass for a 0.
  EXPECT_EQ(s.child->wait().value_or(999), 0u);
}

TEST(PtyTest, ResizeReachesTheChild) {
  // "ready" is printed after the trap is set, so a resize sent once it has been seen cannot arrive
  // before the handler exists. The shell runs a trap when its foreground command ends, so the
  // short sleeps keep the delay near 0.05 s.
  auto s = spawn(sh("trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.05; done"));
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{s.pair.master.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(s.pair.master.get(), buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
  }
  ASSERT_NE(seen.find("ready"), std::string::npos);
  ASSERT_TRUE(set_pty_size(s.pair.master.get(), 40, 120).has_value());
  auto [out, eio] = read_until_eio(s.pair.master.get());
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_TRUE(eio);
}

TEST(PtyTest, ExitCodes) {
  struct Case {
    const char* script;
    // Death by a signal is reported as 128 plus its number: TERM gives 143 and KILL gives 137.
    uint32_t code;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 128 + 15}, {"kill -KILL $$", 128 + 9}};
  for (const auto& c : cases) {
    auto s = spawn(sh(c.script));
    read_until_eio(s.pair.master.get());
    auto code = s.child->wait();
    ASSERT_TRUE(code.has_value()) << c.script;
    EXPECT_EQ(*code, c.code) << c.script;
    EXPECT_EQ(s.child->wait().value_or(999), c.code) << "a second wait repeats the code";
  }
}

TEST(PtyTest, KillEndsTheChildAndItsGroupAndIsHarmlessAfterTheReap) {
  // The background sleep keeps the slave open; only a kill of the whole group lets the master reach EIO.
  auto s = spawn(sh("sleep 100 & echo started; wait"));
  s.child->kill();
  auto [out, eio] = read_until_eio(s.pair.master.get());
  EXPECT_TRUE(eio);
  // A failed wait becomes 0 here, which cannot match the expected 137.
  EXPECT_EQ(s.child->wait().value_or(0), 128u + 9);
  s.child->kill();  // reaped: no signal goes to a pid that may belong to someone else now
}

TEST(PtyTest, FailedExecIsReportedAtSpawn) {
  struct Case {
    PtyCommand cmd;
    // The errno of the step that failed in the child: a missing program and a missing working
    // directory both give ENOENT, and executing a directory gives EACCES.
    int errnum;
  } cases[] = {
      {PtyCommand{"/nonexistent/prog", {"prog"}, std::nullopt, {}}, ENOENT},
      {PtyCommand{"/bin/sh", {"sh", "-c", "true"}, "/nonexistent-dir", {}}, ENOENT},
      {PtyCommand{"/tmp", {"tmp"}, std::nullopt, {}}, EACCES},
  };
  for (const auto& c : cases) {
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair.has_value());
    auto pid = spawn_on_pty(pair->slave.get(), c.cmd);
    ASSERT_FALSE(pid.has_value()) << c.cmd.path;
    EXPECT_EQ(pid.error().os_code, c.errnum) << pid.error().message;
  }
}

TEST(PtyTest, DescriptorsAreCloexecAndTheChildInheritsOnlyItsTerminal) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  EXPECT_TRUE(::fcntl(pair->master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pair->slave.get(), F_GETFD) & FD_CLOEXEC);
  auto d = dup_cloexec(pair->master.get());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(::fcntl(d->get(), F_GETFD) & FD_CLOEXEC);
  // The master and its duplicate stay open here while ls runs below, so they would show up in its
  // listing if they were passed on.
  pair.value().slave.reset();

  // ls opens the directory at the lowest free descriptor; beside it the child may only hold what this process itself
  // inherited without CLOEXEC from whoever started it.
  std::set<int> want = {0, 1, 2};
  for (int fd = 3; fd < 1024; ++fd) {
    // F_GETFD returns -1 for a number that is not open, so such numbers are skipped.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) want.insert(fd);
  }
  // With nothing inherited this stays 3 and ls should list 0 to 3; if 3 was inherited, the
  // directory lands on 4.
  int lowest_free = 3;
  while (want.contains(lowest_free)) ++lowest_free;
  want.insert(lowest_free);
  auto s = spawn(PtyCommand{"/bin/ls", {"ls", "-1", "/proc/self/fd"}, std::nullopt, environment_snapshot()});
  auto [out, eio] = read_until_eio(s.pair.master.get());
  std::set<int> got;
  std::istringstream in(out);
  for (int fd; in >> fd;) got.insert(fd);
  EXPECT_EQ(got, want) << out;
  EXPECT_TRUE(eio);
}

TEST(PtyTest, EnvironmentIsTheOneGiven) {
  PtyCommand cmd{"/bin/sh", {"sh", "-c", "echo v=$KIV_PTY_PROBE"}, std::nullopt, {"KIV_PTY_PROBE=given", "PATH=/bin"}};
  auto s = spawn(cmd);
  auto [out, eio] = read_until_eio(s.pair.master.get());
  EXPECT_NE(out.find("v=given"), std::string::npos) << out;
}

}  // namespace
}  // namespace kiv::platform
