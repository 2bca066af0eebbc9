#include "kiv/platform/file_lock.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:

  // Whether another open file description could take the lock right now.
  bool free_now() const {
    int fd = ::open((dir_ / ".lock").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  }

  testing_support::TempDir tmp_{"kiv-lock-test"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FileLockTest, ExcludesASecondHolderInTheSameProcessUntilReleased) {
  auto first = lock_file_exclusive(dir_ / ".lock");
  ASSERT_TRUE(first);
  EXPECT_FALSE(free_now());
  std::atomic<bool> second_held{false};
  std::thread waiter([&] {
    auto second = lock_file_exclusive(dir_ / ".lock");
    second_held = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_held);
  first->release();
  waiter.join();
  EXPECT_TRUE(second_held);
  EXPECT_TRUE(free_now());
}

TEST_F(FileLockTest, CreatesWithoutTruncatingAndFailsWithoutADirectory) {
  {
    int fd = ::open((dir_ / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
  }
  ASSERT_TRUE(lock_file_exclusive(dir_ / ".lock"));
  EXPECT_EQ(fs::file_size(dir_ / ".lock"), 4u);
  auto missing = lock_file_exclusive(dir_ / "absent" / ".lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(FileLockTest, AChildStartedWhileLockedDoesNotKeepTheLock) {
  auto lock = lock_file_exclusive(dir_ / ".lock");
  ASSERT_TRUE(lock);
  // The exec closes the child's end of this pipe, so end of file tells that the exec has happened.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  pollfd p{exec_done[0], POLLIN, 0};
  char byte = 0;
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_EQ(::read(exec_done[0], &byte, 1), 0);
  ::close(exec_done[0]);
  lock->release();
  EXPECT_TRUE(free_now());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A holder that sits on the lock runs the limit out; holders that show progress (what the lock guards keeps
// changing) keep the waiter waiting, each change restarting the limit, until the changes stop.
TEST_F(FileLockTest, AWaitEndsAtTheLimitAfterTheHoldersLastProgress) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLimit{100};
  struct Case {
    const char* what;
    Clock::duration progress_for;  // how long the holders seem busy
  };
  for (const Case& c : {Case{"a holder that sits on it", Clock::duration::zero()},
                        Case{"holders busy for 400 ms", std::chrono::milliseconds(400)}}) {
    SCOPED_TRACE(c.what);
    auto holder = lock_file_exclusive(dir_ / ".lock");
    ASSERT_TRUE(holder);
    const auto start = Clock::now();
    auto progressed = [&] { return Clock::now() - start < c.progress_for; };
    auto waited = lock_file_exclusive(dir_ / ".lock", kLimit, progressed);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, IoKind::TimedOut);
    // The last change is seen a poll before progress_for ends.
    EXPECT_GE(took, c.progress_for + kLimit / 2);
  }
}

// Whether a fresh process could take the lock on `dir` right now (its answer is its exit status).
bool dir_free_in_another_process(const fs::path& dir) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileLockTest, ADirectoryLockExcludesOtherProcessesAndLeavesNoFileBehind) {
  {
    auto lock = lock_directory_exclusive(dir_);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(dir_free_in_another_process(dir_));
    // A second holder in this process waits too: each lock has its own open file description.
    auto again = [&] {
      int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      bool got = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) ::close(fd);
      return got;
    };
    EXPECT_FALSE(again());
  }
  EXPECT_TRUE(dir_free_in_another_process(dir_));
  EXPECT_TRUE(fs::is_empty(dir_));

  auto missing = lock_directory_exclusive(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  {
    int fd = ::open((dir_ / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_FALSE(lock_directory_exclusive(dir_ / "file"));
}

}  // namespace
}  // namespace kiv::platform
