// Exclusive whole-file locks that exclude other threads of this process as well as other processes:
// flock(LOCK_EX) on a descriptor of its own per lock (flock locks belong to the open file description, unlike
// fcntl record locks, which a second thread of the same process would share). The descriptor is CLOEXEC so a
// child forked while the lock is held cannot keep it alive. Dropping the lock closes the file and releases it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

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
  friend IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                                const std::function<bool()>& progressed,
                                                std::chrono::milliseconds cap);
  friend IoResult<FileLock> lock_directory_exclusive(const std::filesystem::path& dir);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How long lock_file_exclusive waits unless told otherwise: anyone who can open the file can hold its lock.
inline constexpr std::chrono::milliseconds kFileLockWait{1000};
// The longest a wait goes on while the lock's holders show progress (see lock_file_exclusive).
inline constexpr std::chrono::milliseconds kFileLockProgressWait{10'000};

// Opens `path` for writing (created 0600 when missing, never truncated, never through a link; anything but a
// regular file of ours is refused) and waits up to `limit` until it holds the exclusive lock; a lock still held
// elsewhere then is a TimedOut error. An open failure or a lock failure is returned; nothing is created on an
// open failure. A waiter polls (flock has no timed form), so writers taking turns in a loop can keep it out
// however short each turn is: `progressed`, when given, says whether the holders did their work since it was
// last asked (what the lock guards changed), and while they do the limit counts from the last change, for at
// most `cap` (kFileLockProgressWait unless given) in all. Only a holder that sits on the lock runs the limit out.
IoResult<FileLock> lock_file_exclusive(const std::filesystem::path& path,
                                       std::chrono::milliseconds limit = kFileLockWait,
                                       const std::function<bool()>& progressed = {},
                                       std::chrono::milliseconds cap = kFileLockProgressWait);

// The same lock on a directory itself (opened read-only; the empty path is "."), so that writers of files in it
// can take turns without leaving a lock file behind. Nothing is created; a missing directory is an open failure.
IoResult<FileLock> lock_directory_exclusive(const std::filesystem::path& dir);

}  // namespace kiv::platform
