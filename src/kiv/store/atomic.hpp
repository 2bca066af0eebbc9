// Whole-file replacement: the bytes go to "<name>.tmp" beside the target, are synced to disk, and the file is
// renamed over the target (then the directory is synced), so readers see the old content or the new one.
// Writers take turns on an exclusive lock of the directory that holds the temporary file (flock on the directory
// itself, one open file description per hold), so two writers of one path, in one process or in several, never
// share the temporary file. The rename is retried on transient refusals: at most 10 attempts, pauses of
// min(2n, 50) ms after failure n. Lock order: a caller's own file lock (such as .info.lock) before this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "kiv/base/io_error.hpp"
#include "kiv/platform/atomic_rename.hpp"
#include "kiv/platform/file_lock.hpp"
#include "kiv/store/pause.hpp"

namespace kiv::store {

// Every file the writer makes is 0600, the data home being the user's alone; the mode names the secrets
// (node.key, subnet.json) at their call sites.
enum class FileMode {
  Normal,
  Secret,
};

// The caller creates the target's directory; a missing directory fails the write and leaves nothing behind.
// The temporary file is made fresh (O_EXCL, never through a link); a write that fails removes it.
IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                            FileMode mode = FileMode::Normal);

// Makes `target` with `bytes` unless something is there already, a link to a missing file included, so that of
// callers racing in any number of processes exactly one makes it: the bytes go to a temporary of this call's
// own (0600, synced) that is hard-linked to the target (renamed with RENAME_NOREPLACE where the file system has
// no hard links) and then removed. True when this call made the target; false when it was there. Every caller
// then reads what is on disk.
IoResult<bool> create_exclusive(const std::filesystem::path& target, std::string_view bytes);

// The writers' lock of the directory in which `target`'s temporary file lives. A caller that must look at the
// old content and replace it as one step holds this and writes with write_atomic_held; it must not call
// write_atomic for a file of the same directory meanwhile (the lock is not reentrant).
IoResult<platform::FileLock> lock_for_write(const std::filesystem::path& target);
// write_atomic for a caller that holds lock_for_write of the target (or of another file of its directory).
IoResult<void> write_atomic_held(const platform::FileLock& held, const std::filesystem::path& target,
                                 std::string_view bytes, FileMode mode = FileMode::Normal);

// The temporary path write_atomic uses for a target ("epoch.tmp" when the target has no usable file name).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

using RenameFn = std::function<IoResult<void>(const std::filesystem::path&, const std::filesystem::path&)>;

inline constexpr uint32_t kRenameAttempts = 10;

// How rename_with_retry renames.
struct RenameRetry {
  // Attempts in all while the rename keeps being refused for a transient reason (one at least is made).
  uint32_t attempts = kRenameAttempts;
  RenameFn rename = platform::rename_replace;
  // The pause after failure n, rename_backoff(n) long.
  SleepFn pause = sleep_pause;
};

// Renames `from` over `to`, retrying the refusals is_retryable_rename_error accepts.
IoResult<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const RenameRetry& retry = {});

bool is_retryable_rename_error(const IoError& error);
std::chrono::milliseconds rename_backoff(uint64_t attempt);

// Creates the missing directories of `dir` with mode 0700 (the stores' directories hold secrets); an existing
// directory is left as it is, except the data home's identity directory when `dir` lies in it: see
// tighten_identity_dir. Then `dir` must pass check_private_path: one another user can write, or not ours, is
// refused with an error naming it.
IoResult<void> create_private_dirs(const std::filesystem::path& dir);

// An identity directory that is ours and open to group or others for reading only is made 0700, with an
// IDENTITY_DIR_TIGHTENED line (one they can write is left as it is, and refused); one that belongs to another
// user is left as it is, with an IDENTITY_DIR_NOT_OURS line. Nothing when it is missing or already private.
void tighten_identity_dir(const std::filesystem::path& dir);

}  // namespace kiv::store
