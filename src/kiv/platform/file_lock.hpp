// Exclusive whole-file locks that exclude other threads of this process as well as other processes:
// flock(LOCK_EX) on a descriptor of its own per lock (flock locks belong to the open file description, unlike
// fcntl record locks, which a second thread of the same process would share). The descriptor is CLOEXEC so a
// child forked while the lock is held cannot keep it alive. Dropping the lock closes the file and releases it.
#pragma once

#include <filesystem>

#include "kiv/base/io_error.hpp"

namespace kiv::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  // Releases the lock early (closing the descriptor).
  void release();

 private:
  friend IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path);

// The same lock on a directory itself (opened read-only; the empty path is "."), so that writers of files in it
// can take turns without leaving a lock file behind. Nothing is created; a missing directory is an open failure.
IoResult<FileLock> lock_directory_exclusive(const std::filesystem::path& dir);
  friend IoResult<FileLock> lock_directory_exclusive(const std::filesystem::path& dir);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens `path` for writing (created 0600 when missing, never truncated, never through a link; anything but a
// regular file of ours is refused) and waits, without a time limit, until it
// holds the exclusive lock. An open failure or a lock failure is returned; nothing is created on an open failure.
IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path);

// The same lock on a directory itself (opened read-only; the empty path is "."), so that writers of files in it
// can take turns without leaving a lock file behind. Nothing is created; a missing directory is an open failure.
IoResult<FileLock> lock_directory_exclusive(const std::filesystem::path& dir);

}  // namespace kiv::platform
