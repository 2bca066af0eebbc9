#include "kiv/platform/pty.hpp"

#include <fcntl.h>
#include <signal.h>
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
  if (::unlockpt(master.get()) != 0) return last_os_error("unlockpt");
  char name[128];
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

uint32_t code_from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<uint32_t>(info.si_status);
  return 128u + static_cast<uint32_t>(info.si_status);
}

// The child side of spawn_on_pty: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(int slave_fd, int err_fd, const char* path, char* const* argv, char* const* envp,
                             const char* cwd) {
  auto fail = [err_fd](int code) {
    ssize_t ignored = ::write(err_fd, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  };
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave_fd, TIOCSCTTY, 0) < 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(slave_fd, target) < 0) fail(errno);
  }
  if (slave_fd > 2) ::close(slave_fd);
  if (cwd != nullptr && ::chdir(cwd) < 0) fail(errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);
}

std::vector<char*> c_array(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

IoResult<pid_t> spawn_on_pty(int slave_fd, const PtyCommand& cmd) {
  // Everything the child needs is built before the fork.
  std::vector<char*> argv = c_array(cmd.argv);
  std::vector<char*> envp = c_array(cmd.envp);
  const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return last_os_error("pipe2");
  OwnedFd err_read(pipe_fds[0]);
  OwnedFd err_write(pipe_fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return last_os_error("fork");
  if (pid == 0) exec_child(slave_fd, err_write.get(), cmd.path.c_str(), argv.data(), envp.data(), cwd);

  err_write.reset();
  int child_errno = 0;
  size_t got = 0;
  auto* dst = reinterpret_cast<char*>(&child_errno);
  while (got < sizeof child_errno) {
    ssize_t n = ::read(err_read.get(), dst + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return pid;  // the pipe closed on exec

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof child_errno) return std::unexpected(IoError::other("child ended before exec"));
  std::string context = cmd.cwd ? fmt::format("exec {} in {}", cmd.path, *cmd.cwd) : "exec " + cmd.path;
  return std::unexpected(IoError::from_errno(child_errno, context));
}

IoResult<uint32_t> PtyChild::wait() {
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
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace kiv::platform
