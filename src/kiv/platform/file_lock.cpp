#include "kiv/platform/file_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

namespace kiv::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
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

}  // namespace

IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return last_os_error(fmt::format("open {}", path.string()));
  FileLock lock(fd);
  if (auto held = wait_exclusive(fd, path); !held) return std::unexpected(held.error());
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
