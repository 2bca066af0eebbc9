/*
 * Takes exclusive flock locks on a file or a directory and hands them out as a move-only FileLock
 * that owns the descriptor. Both lock functions open the path, wrap the descriptor in a FileLock
 * at once and only then wait, so each later error return closes it. The file variant checks the
 * file first and polls against a deadline that progress can push back; the directory variant
 * blocks in flock with no time limit.
 */
#include "kiv/platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kiv::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is dropped before the new one is taken over; without the
    // self-assignment test this would release the lock being kept.
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    // A second release, or the destructor, must not close a descriptor number that may have been
    // reused by then.
    fd_ = -1;
  }
}

namespace {

IoResult<void> wait_exclusive(int fd, const std::filesystem::path& path) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return last_os_error(fmt::format("lock {}", path.string()));
  }
  return {};
}

// A lock file must be a regular file of ours; one open to others is made 0600.
IoResult<void> check_lock_file(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error(fmt::format("stat {}", path.string()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(
        IoError{IoKind::PermissionDenied, fmt::format("{} is not a regular file", path.string()), {}});
  if (st.st_uid != ::geteuid())
    return std::unexpected(IoError{IoKind::PermissionDenied,
                                   fmt::format("{} belongs to uid {}, not {}", path.string(), st.st_uid, ::geteuid()),
                                   {}});
  // Works on the open descriptor, so the file changed is the one just checked. For example 0644 &
  // 077 is 044, so the mode becomes 0600.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return last_os_error(fmt::format("chmod {}", path.string()));
  return {};
}

// flock has no timed form: tries without blocking, sleeping a little longer after each refusal.
IoResult<void> wait_exclusive_for(int fd, const std::filesystem::path& path, std::chrono::milliseconds limit,
                                  const std::function<bool()>& progressed, std::chrono::milliseconds cap) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The hard end of the wait: start + 10 s for a limit of 1000 ms and a cap of 10000 ms. A cap
  // below the limit does not shorten the limit.
  const auto last_chance = start + std::max(limit, cap);
  auto deadline = start + limit;
  std::chrono::microseconds pause{200};
  for (;;) {
    // The try comes before the deadline test, so even a zero limit gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return last_os_error(fmt::format("lock {}", path.string()));
    auto now = Clock::now();
    if (progressed && progressed()) {
      // With limit 1 s and cap 10 s, progress seen at 4 s moves the deadline to 5 s, but at 9.5 s
      // only to 10 s.
      deadline = std::min(now + limit, last_chance);
      pause = std::chrono::microseconds{200};
    }
    if (now >= deadline) {
      return std::unexpected(IoError{IoKind::TimedOut,
                                     fmt::format("lock {}: still held elsewhere after {} ms", path.string(),
                                                 limit.count()),
                                     {}});
    }
    // The sleep is cut to the time left, so a last try follows at about the deadline. Pauses
    // double from 200 µs up to 20 ms.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, std::chrono::duration_cast<Clock::duration>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::microseconds{20'000});
  }
}

}  // namespace

IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                       const std::function<bool()>& progressed, std::chrono::milliseconds cap) {
  // The user's alone (0600), never through a link, and never waiting on a FIFO someone left there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == ELOOP || errno == ENXIO))
    return std::unexpected(IoError{IoKind::PermissionDenied,
                                   fmt::format("{} {}", path.string(),
                                               errno == ELOOP ? "is a symlink" : "is not a regular file"),
                                   {}});
  if (fd < 0) return last_os_error(fmt::format("open {}", path.string()));
  FileLock lock(fd);
  if (auto fit = check_lock_file(fd, path); !fit) return std::unexpected(fit.error());
  if (auto held = wait_exclusive_for(fd, path, limit, progressed, cap); !held) return std::unexpected(held.error());
  return lock;
}

IoResult<FileLock> lock_directory_exclusive(const std::filesystem::path& dir) {
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error(fmt::format("open directory {}", where.string()));
  FileLock lock(fd);
  if (auto held = wait_exclusive(fd, where); !held) return std::unexpected(held.error());
  return lock;
}

}  // namespace kiv::platform
