// A program the tests and benchmarks run as a child: spawned with a pipe to its stdin and one from its stdout
// (ours close-on-exec, so no other child inherits them), stopped by closing its stdin, then SIGTERM, then
// SIGKILL, each step after a bounded wait, and always reaped. One thread at a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::testing_support {

class ChildProcess {
 public:
  // How long a child that SIGTERM did not end has before SIGKILL.
  static constexpr std::chrono::milliseconds kTermGrace{2000};

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    stop(std::chrono::milliseconds(0));
    close_stdout();
  }

  // Runs `argv` (its first word a path) with `env` as its whole environment; its stderr goes to `stderr_fd`,
  // or into the stdout pipe when that is -1. False when it did not start.
  bool spawn(std::vector<std::string> argv, std::vector<std::string> env, int stderr_fd = -1) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, stderr_fd >= 0 ? stderr_fd : out[1], 2);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    return true;
  }

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_; }
  int stdout_fd() const { return stdout_; }
  void close_stdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }
  void close_stdout() {
    if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
  }

  // Waits (at most `limit`) for the child to end and reaps it: its exit status, 128 + the signal for one a
  // signal ended; none while it runs on, or when there is no child.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Closes the child's stdin and gives it `grace` to end; then SIGTERM, then SIGKILL. Its exit status when it
  // ended within `grace`, by itself; none when it had to be signalled (or there was no child).
  std::optional<int> stop(std::chrono::milliseconds grace) {
    close_stdin();
    if (pid_ <= 0) return std::nullopt;
    if (auto status = wait(grace)) return status;
    ::kill(pid_, SIGTERM);
    if (!wait(kTermGrace)) kill();
    return std::nullopt;
  }

  // SIGKILL and reap, at once.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

}  // namespace kiv::testing_support
