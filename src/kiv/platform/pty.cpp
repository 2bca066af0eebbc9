/*
 * Opens pty pairs, starts children on them and collects their exit codes, with failed system calls
 * coming back as IoResult errors. open_pty yields both ends; spawn_on_pty looks up the slave's
 * name so that the child can open it by path, and returns a pid that a PtyChild can then wait for,
 * kill and reap. PtyChild takes wait_mu_ before state_mu_, and the second lock covers both
 * signalling and reaping.
 */
#include "kiv/platform/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

extern char** environ;

namespace kiv::platform {

IoResult<PtyPair> open_pty(uint16_t rows, uint16_t cols) {
  OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return last_os_error("posix_openpt");
  if (::grantpt(master.get()) != 0) return last_os_error("grantpt");
  // The slave cannot be opened while the pair is still locked, so this has to come before the open
  // below.
  if (::unlockpt(master.get()) != 0) return last_os_error("unlockpt");
  char name[128];
  // ptsname_r returns the error number itself, so rc is used here and not errno.
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) {
    return std::unexpected(IoError::from_errno(rc, "ptsname_r"));
  }
  OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return last_os_error(std::string("open ") + name);
  if (auto r = set_pty_size(master.get(), rows, cols); !r) return std::unexpected(r.error());
  return PtyPair{std::move(master), std::move(slave)};
}

IoResult<void> set_pty_size(int master_fd, uint16_t rows, uint16_t cols) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0) return last_os_error("TIOCSWINSZ");
  return {};
}

IoResult<OwnedFd> dup_cloexec(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return last_os_error("dup");
  return OwnedFd(d);
}

IoResult<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_os_error("fcntl O_NONBLOCK");
  return {};
}

std::vector<std::string> environment_snapshot() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

IoResult<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t off = 0;
  // An empty span succeeds without a system call. On a non-blocking descriptor a full buffer ends
  // the loop with the EAGAIN error, after the first `off` bytes have already gone out.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

namespace {

// For a child ended by a signal si_status holds the signal number: exit(3) gives 3, SIGKILL (9)
// gives 128 + 9 = 137.
uint32_t code_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  return 128u + static_cast<uint32_t>(info.si_status);
}

// The attributes and file actions of one posix_spawn, released however the spawn ends.
struct SpawnPlan {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnPlan() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnPlan() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// The pointers borrow from `texts`, which must outlive the result and stay unchanged. The closing
// null is what tells exec where the list ends.
std::vector<char*> c_array(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

IoResult<pid_t> spawn_on_pty(int slave_fd, const PtyCommand& cmd) {
  std::vector<char*> argv = c_array(cmd.argv);
  std::vector<char*> envp = c_array(cmd.envp);
  char slave_name[128];
  if (int rc = ::ttyname_r(slave_fd, slave_name, sizeof slave_name); rc != 0) {
    return std::unexpected(IoError::from_errno(rc, "ttyname_r"));
  }

  // posix_spawn shares the broker's memory with the child until the exec (vfork semantics), so a spawn costs
  // the same however many threads and clients the broker holds. glibc makes the child a session leader
  // before the file actions run, so the slave opened there without O_NOCTTY becomes its controlling terminal.
  SpawnPlan plan;
  // Ignored signals and the blocked mask both survive an exec, so without these resets the child
  // would inherit the caller's settings.
  sigset_t all;
  ::sigfillset(&all);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&plan.attr, &all);
  ::posix_spawnattr_setsigmask(&plan.attr, &none);
  ::posix_spawnattr_setflags(&plan.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_addopen(&plan.actions, 0, slave_name, O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&plan.actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&plan.actions, 0, 2);
  // This runs in the child before the exec, so the caller's own directory stays as it is and a
  // relative cmd.path is looked up from cmd.cwd.
  if (cmd.cwd) ::posix_spawn_file_actions_addchdir_np(&plan.actions, cmd.cwd->c_str());

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cmd.path.c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
  if (rc == 0) return pid;
  std::string context = cmd.cwd ? fmt::format("exec {} in {}", cmd.path, *cmd.cwd) : "exec " + cmd.path;
  return std::unexpected(IoError::from_errno(rc, context));
}

IoResult<uint32_t> PtyChild::wait() {
  // A second waiter blocks here until the first is done, then finds reaped_ set and returns the
  // stored code.
  std::lock_guard wait_lock(wait_mu_);
  {
    std::lock_guard state(state_mu_);
    if (reaped_) return code_;
  }
  // Wait without reaping, so the pid stays ours until the state lock marks it reaped.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return last_os_error("waitid");
  }
  // The child has already ended, so the waitpid below returns without a long wait and kill is held
  // up only briefly.
  std::lock_guard state(state_mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return last_os_error("waitpid");
  }
  reaped_ = true;
  code_ = code_from_siginfo(info);
  return code_;
}

void PtyChild::kill() {
  std::lock_guard state(state_mu_);
  // Once reaped, the pid may be given to an unrelated process, which a signal would then hit.
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

PtyChild::~PtyChild() {
  std::lock_guard state(state_mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL was sent above, so this wait is for a dying child. EINTR is retried; another error
  // ends the loop.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace kiv::platform
