// A translation binary's process: started with piped stdin and stdout and its stdout reader, stopped and
// reaped.
#include "kiv/broker/translation.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kiv/base/signals.hpp"
#include "kiv/broker/threads.hpp"

namespace kiv::broker {

namespace {

using namespace std::chrono_literals;

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// After the binary's stdout ended: it has usually exited, so it is reaped now rather than at the session's end.
// A binary that only closed its stdout is left to stop_translator.
void reap_if_exited(const std::weak_ptr<TranslatorChild>& weak) {
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    auto child = weak.lock();
    if (!child) return;
    {
      std::lock_guard lock(child->child_mu);
      if (!child->child) return;
      int status = 0;
      const pid_t r = ::waitpid(*child->child, &status, WNOHANG);
      if (r == *child->child || (r < 0 && errno == ECHILD)) {
        child->child.reset();
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

IoResult<TranslatorChildPtr> spawn_translator(const std::string& path, CommandChannel::Sender commands) {
  ignore_sigpipe();
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  platform::OwnedFd in_r(in[0]);
  platform::OwnedFd in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  platform::OwnedFd out_r(out[0]);
  platform::OwnedFd out_w(out[1]);

  SpawnAttrs sa;
  posix_spawn_file_actions_adddup2(&sa.actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  // The broker ignores SIGPIPE and its threads may block signals; the child starts with neither.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = platform::environment_snapshot();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = 0;
  const bool search = path.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, path.c_str(), &sa.actions, &sa.attr, argv, envp.data())
                  : ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv, envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  in_r.reset();
  out_w.reset();

  auto child = std::make_shared<TranslatorChild>();
  child->pid = static_cast<uint32_t>(pid);
  child->child = pid;
  // Writes wait for room with a time limit (send_to_translator), never blocked in write(2).
  (void)platform::set_nonblocking(in_w.get());
  child->stdin_fd = std::move(in_w);
  start_thread("translator stdout reader",
               [fd = std::move(out_r), commands = std::move(commands), weak = std::weak_ptr(child)]() mutable {
                 translator_stdout_reader(fd.get(), std::move(commands));
                 reap_if_exited(weak);
               });
  return child;
}

void stop_translator(TranslatorChild& child) {
  close_translator_stdin(child);
  std::lock_guard lock(child.child_mu);
  if (!child.child) return;
  const pid_t pid = *child.child;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  bool gone = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      child.child.reset();
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // ECHILD: someone else reaped it; the pid may already name another process.
      gone = errno == ECHILD;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!gone) {
    (void)::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  child.child.reset();
}

}  // namespace kiv::broker
