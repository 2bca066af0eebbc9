// POSIX pseudo terminals and the child processes that run in them. A pty pair comes from posix_openpt with
// every descriptor CLOEXEC; a child is started by posix_spawn (no copy of the caller's address space) in a new
// session with the slave as its controlling terminal, and an exec failure is returned by the spawn itself. The slave is
// closed in the parent once the child has it, so reading the master ends with EIO when the child side closes.
// PtyChild never signals a pid after it reaped it: kill and the reaping take the same lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/platform/owned_fd.hpp"

namespace kiv::platform {

struct PtyPair {
  OwnedFd master;
  OwnedFd slave;
};

// Opens a pty pair of the given size (pixel sizes 0).
IoResult<PtyPair> open_pty(uint16_t rows, uint16_t cols);
IoResult<void> set_pty_size(int master_fd, uint16_t rows, uint16_t cols);
// A further CLOEXEC descriptor on the same open file.
IoResult<OwnedFd> dup_cloexec(int fd);
// Sets O_NONBLOCK on the open file, so on every descriptor that shares it.
IoResult<void> set_nonblocking(int fd);

// What a child runs: `path` goes to execve unchanged (the caller resolves it), `argv` includes argv[0],
// `envp` is the child's whole environment as NAME=VALUE texts.
struct PtyCommand {
  std::string path;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::vector<std::string> envp;
};

// The calling process's environment as NAME=VALUE texts.
std::vector<std::string> environment_snapshot();

// Writes all bytes (retrying partial writes and EINTR).
IoResult<void> write_all(int fd, std::span<const uint8_t> bytes);

class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // A child nobody waited for is killed and reaped, so it leaves no zombie.
  ~PtyChild();

  pid_t pid() const { return pid_; }
  // Blocks until the child ends and reaps it; the exit code is the status, or 128 + the signal number.
  // A later call returns the same code.
  IoResult<uint32_t> wait();
  // SIGKILL to the child's process group and the child, unless it was already reaped. Never fails.
  void kill();

 private:
  const pid_t pid_;
  std::mutex wait_mu_;   // serialises waiters
  std::mutex state_mu_;  // guards reaped_/code_ and every signal, never held across a blocking wait
  bool reaped_ = false;
  uint32_t code_ = 0;
};

// Starts a child in a new session whose controlling terminal is the terminal of `slave_fd` (opened again as
// its stdin, stdout and stderr), in `cmd.cwd` when given, with default signal dispositions and an empty mask,
// running `cmd.path`. A failure of any of these steps is returned here with its errno.
IoResult<pid_t> spawn_on_pty(int slave_fd, const PtyCommand& cmd);

}  // namespace kiv::platform
