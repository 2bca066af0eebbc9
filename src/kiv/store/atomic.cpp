/*
 * Puts files in place whole: the bytes go to a synced temporary, which is then renamed over the
 * target, or linked to it when the target must not exist yet, and the directory is synced last.
 * Replacing writers share a fixed temporary name, so the directory lock must be held from before
 * the write until after the rename. The exclusive path uses names of its own and takes no lock.
 * The remaining code creates owner-only directories and narrows the mode of the identity
 * directory.
 */
#include "kiv/store/atomic.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/platform/atomic_rename.hpp"
#include "kiv/platform/owned_fd.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/private_path.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

// On failure a partial file may remain at `path`; both callers unlink it.
IoResult<void> write_file_synced(const fs::path& path, std::string_view bytes) {
  // Made fresh: a file or link someone left at the temporary path is removed (unlink never follows a link),
  // and O_EXCL with O_NOFOLLOW refuses whatever appears there meanwhile.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error(fmt::format("remove {}", path.string()));
  platform::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_os_error(fmt::format("create {}", path.string()));
  size_t done = 0;
  // A write may take fewer bytes than asked, so each round continues from `done`.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error(fmt::format("write {}", path.string()));
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the rename: otherwise a crash can leave an empty target behind a completed rename.
  if (::fsync(fd.get()) != 0) return last_os_error(fmt::format("sync {}", path.string()));
  // Some filesystems report a delayed write error only at close, so its result counts too.
  if (fd.close() != 0) return last_os_error(fmt::format("close {}", path.string()));
  return {};
}

// Best effort: the new name is already in place when this runs, so a failure is not reported. An
// empty path, the parent of a bare file name, means the current directory.
void sync_dir(const fs::path& dir) {
  platform::OwnedFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) (void)::fsync(fd.get());
}

// The file name as the writer understands it: none for a path ending in a root or "..".
std::optional<std::string> usable_file_name(const fs::path& target) {
  // Trailing slashes are dropped first, so "a/b/" gives "b", while "/" keeps its slash and is
  // refused as a root.
  std::string text = target.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  std::string name = trimmed.filename().string();
  if (name.empty() || name == "." || name == ".." || trimmed == trimmed.root_path()) return std::nullopt;
  return name;
}

}  // namespace

// Returns true when created and false when the target already exists. Of several racing callers
// one wins, because link() fails with EEXIST instead of replacing.
IoResult<bool> create_exclusive(const fs::path& target, std::string_view bytes) {
  static std::atomic<uint64_t> serial{0};
  fs::path tmp = target;
  // Process id plus serial keeps concurrent callers off each other's temporary, which is why no
  // lock is needed.
  tmp += fmt::format(".{}-{}.new", ::getpid(), serial.fetch_add(1));
  if (auto written = write_file_synced(tmp, bytes); !written) {
    (void)::unlink(tmp.c_str());
    return std::unexpected(written.error());
  }
  int rc = ::link(tmp.c_str(), target.c_str());
  // Saved at once, since the unlink below may overwrite errno.
  int code = rc == 0 ? 0 : errno;
  // Where a hard link cannot be made, a rename that refuses to replace gives the same guarantee.
  // It consumes the temporary, so the unlink after it then finds nothing.
  if (rc != 0 && (code == EPERM || code == EOPNOTSUPP || code == EMLINK)) {
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    code = rc == 0 ? 0 : errno;
  }
  (void)::unlink(tmp.c_str());
  if (rc == 0) {
    sync_dir(target.parent_path());
    return true;
  }
  if (code == EEXIST) return false;
  return std::unexpected(IoError::from_errno(code, fmt::format("create {}", escape_control(target.string()))));
}

// "/x/a.json" gives "/x/a.json.tmp", in the same directory because a rename cannot cross
// filesystems. Names that are not UTF-8 share "epoch.tmp", which the directory lock keeps from
// clashing.
fs::path atomic_temp_path(const fs::path& target) {
  auto name = usable_file_name(target);
  if (!name) return target / "epoch.tmp";
  std::string base = is_valid_utf8(*name) ? *name : std::string("epoch");
  std::string text = target.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).parent_path() / (base + ".tmp");
}

// Locks the directory, not the target: a lock on the target would stay with the inode that the
// rename replaces.
IoResult<platform::FileLock> lock_for_write(const fs::path& target) {
  return platform::lock_directory_exclusive(atomic_temp_path(target).parent_path());
}

IoResult<void> write_atomic(const fs::path& target, std::string_view bytes, FileMode mode) {
  auto held = lock_for_write(target);
  if (!held) return std::unexpected(held.error());
  return write_atomic_held(*held, target, bytes, mode);
}

// The unnamed lock parameter makes the caller show that it holds a lock; which directory it covers
// is not checked, so it must come from lock_for_write for this target.
IoResult<void> write_atomic_held(const platform::FileLock&, const fs::path& target, std::string_view bytes,
                                 FileMode) {
  const fs::path tmp = atomic_temp_path(target);
  if (auto written = write_file_synced(tmp, bytes); !written) {
    // A full disk must not leave an empty "{name}.tmp" behind.
    (void)::unlink(tmp.c_str());
    return written;
  }
  if (auto renamed = rename_with_retry(tmp, target); !renamed) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return renamed;
  }
  sync_dir(target.parent_path());
  return {};
}

// An OS code decides alone when present; the kind is consulted only without one.
bool is_retryable_rename_error(const IoError& error) {
  if (error.os_code) return platform::is_retryable_rename_errno(*error.os_code);
  return error.kind == IoKind::PermissionDenied;
}

// Grows by 2 ms per attempt up to a ceiling: attempt 1 waits 2 ms, attempt 25 and later 50 ms.
std::chrono::milliseconds rename_backoff(uint64_t attempt) {
  return std::chrono::milliseconds(std::min<uint64_t>(attempt * 2, 50));
}

// `attempts` counts tries, not retries: with 3 there are at most two pauses, of 2 and 4 ms, and
// the last error is returned. Even 0 makes one try.
IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to, const RenameRetry& retry) {
  uint32_t attempt = 0;
  while (true) {
    auto done = retry.rename(from, to);
    if (done) return {};
    ++attempt;
    if (attempt >= retry.attempts || !is_retryable_rename_error(done.error())) return done;
    retry.pause(rename_backoff(attempt));
  }
}

namespace {

// Recurses to create missing parents first. Directories that already exist keep their mode.
IoResult<void> make_dirs_0700(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = make_dirs_0700(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    // Another process may have created it since the check above; that counts as success as long as
    // it is a directory.
    if (code == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::unexpected(IoError::from_errno(code, fmt::format("create directory {}", dir.string())));
  }
  // Exactly 0700 whatever the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return last_os_error(fmt::format("chmod {}", dir.string()));
  return {};
}

// Purely lexical, so symbolic links are not resolved. If the absolute path cannot be formed, `p`
// itself is normalized.
fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Whether `dir` is `base` or lies below it, by path components.
bool lies_in(const fs::path& dir, const fs::path& base) {
  const fs::path d = normal_absolute(dir);
  const fs::path b = normal_absolute(base);
  auto di = d.begin();
  // Comparing components keeps "/a/bc" out of "/a/b", which a string prefix test would let in.
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++di) {
    if (bi->empty()) continue;  // the trailing empty component of "a/b/"
    if (di == d.end() || *di != *bi) return false;
  }
  return true;
}

}  // namespace

IoResult<void> create_private_dirs(const fs::path& dir) {
  if (auto made = make_dirs_0700(dir); !made) return made;
  if (!dir.empty()) {
    const fs::path identity = identity_dir();
    // Tightening precedes the check below, so the check meets the narrowed mode.
    if (lies_in(dir, identity)) tighten_identity_dir(identity);
  }
  return check_private_path(dir);
}

void tighten_identity_dir(const fs::path& dir) {
  // fstat and fchmod both go through this descriptor, so the directory examined is the one changed
  // even if the path is swapped meanwhile.
  platform::OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    // 0755 has group and other bits but no write among them, so it becomes 0700; 0775 is
    // group-writable and stays as it is.
    const unsigned mode = st.st_mode & 07777;
    const std::string shown = escape_control(dir.string());
    if (st.st_uid != ::geteuid()) {
      diag_line(fmt::format("IDENTITY_DIR_NOT_OURS: {} belongs to uid {}, not to uid {}; mode {:04o} left as it is",
                            shown, st.st_uid, ::geteuid(), mode));
    } else if ((mode & 077) != 0 && (mode & 022) == 0) {
      // One that others could write is left for check_private_path to refuse: a file may have been planted.
      if (::fchmod(fd.get(), mode & ~077u) == 0)
        diag_line(fmt::format("IDENTITY_DIR_TIGHTENED: {} had mode {:04o}; now {:04o}", shown, mode, mode & ~077u));
      else
        diag_line(fmt::format("IDENTITY_DIR_TIGHTENED: {} has mode {:04o} and could not be made private: {}", shown,
                              mode, IoError::from_errno(errno).message));
    }
  }
}

}  // namespace kiv::store
