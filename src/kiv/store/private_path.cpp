/*
 * Judges directories and files by owner, type and permission bits, and opens, reads or tightens
 * files on that basis. The directory checks build on one another: check_secret_dir runs
 * check_private_path, which runs check_private_dir on a single directory or on a chain of them.
 * The two functions that open a file test the descriptor with fstat, so their verdict concerns the
 * object opened and not whatever the name leads to later. The database check works by name alone.
 * Nothing is kept between calls.
 */
#include "kiv/store/private_path.hpp"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

IoError refused(const fs::path& path, std::string_view why) {
  return IoError{IoKind::PermissionDenied, fmt::format("{} {}", escape_control(path.string()), why), {}};
}

// Why a file's status makes it unfit to be ours, or none.
std::optional<std::string> unfit_file(const struct stat& st) {
  // Can match only a status taken with lstat, as in prepare_private_db; open_private_file meets a
  // link earlier, as ELOOP from open.
  if (S_ISLNK(st.st_mode)) return std::string("is a symlink");
  if (!S_ISREG(st.st_mode)) return std::string("is not a regular file");
  if (st.st_uid != ::geteuid()) return fmt::format("belongs to uid {}, not {}", st.st_uid, ::geteuid());
  return std::nullopt;
}

// Works on the text of the path: "/data/x/../y" becomes "/data/y" without a look at the disk, so
// the path need not exist. If the absolute form cannot be had, the path is normalised as given.
fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// Permission bits others have on a file of ours: the group's count only when the group is not ours alone.
mode_t open_to_others(const struct stat& st, mode_t bits) {
  const mode_t group = bits & 070;
  const mode_t others = bits & 007;
  mode_t open = st.st_mode & others;
  // The group is looked up only when one of the asked bits is set for it. Mode 0660 asked with 077
  // gives 0 for a private group and 060 for a shared one.
  if ((st.st_mode & group) != 0 && !group_is_private(st.st_gid, st.st_uid)) open |= st.st_mode & group;
  return open;
}

// A link may lead into the data home only when nobody but us (or root) can change where it leads.
std::optional<std::string> foreign_link(const fs::path& where) {
  struct stat st {};
  // A failed lstat counts as no link here; the stat that follows in check_private_dir reports the
  // failure.
  if (::lstat(where.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return std::nullopt;
  return fmt::format("is a symlink of uid {}, not {}", st.st_uid, ::geteuid());
}

}  // namespace

// Three things must hold: the owner is in the group, its member list names nobody else, and no
// other uid in /etc/passwd has it as primary group. A failed user or group lookup, or a passwd
// file that cannot be opened, answers false, so the group then counts as shared.
bool group_is_private(gid_t gid, uid_t owner) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(owner, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  // Copied because pw_name points into buf, which getgrgid_r fills anew.
  const std::string name = pw.pw_name;
  // A group's member list usually leaves out users who have it as primary group, so that case is
  // settled before the list is walked.
  bool member = pw.pw_gid == gid;
  struct group gr {};
  struct group* grp = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &grp) != 0 || !grp) return false;
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (name != *m) return false;
    member = true;
  }
  if (!member) return false;
  // Nobody else may have it as a primary group. Read from the file itself: getpwent's cursor is the process's.
  FILE* users = ::fopen("/etc/passwd", "re");
  if (!users) return false;
  bool alone = true;
  struct passwd* entry = nullptr;
  while (::fgetpwent_r(users, &pw, buf.data(), buf.size(), &entry) == 0 && entry) {
    // Compared by uid, so a second login name with the owner's uid does not make the group shared.
    if (entry->pw_gid == gid && entry->pw_uid != owner) {
      alone = false;
      break;
    }
  }
  ::fclose(users);
  return alone;
}

IoResult<void> check_private_dir(const fs::path& dir) {
  // The parent of a bare file name is an empty path, on which stat fails with ENOENT; it stands
  // for the current directory.
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  if (auto why = foreign_link(where)) return std::unexpected(refused(where, *why));
  struct stat st {};
  // Follows a link, so owner and mode below are those of the directory it leads to; the link
  // itself had to be judged before.
  if (::stat(where.c_str(), &st) != 0)
    return last_os_error(fmt::format("directory {}", escape_control(where.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(where, "is not a directory"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused(where, fmt::format("belongs to uid {}, not {}", st.st_uid, ::geteuid())));
  // Only write bits count: 0755 passes, 0775 passes when the group is private, 0757 is refused.
  if (open_to_others(st, S_IWGRP | S_IWOTH) != 0)
    return std::unexpected(
        refused(where, fmt::format("can be written by other users (mode {:04o})", st.st_mode & 07777)));
  return {};
}

IoResult<void> check_private_path(const fs::path& dir) {
  const fs::path home = normal_absolute(home_dir());
  const fs::path target = normal_absolute(dir);
  // With home /u/d and target /u/d/a/b, h reaches the end and t stops at "a", so /u/d, /u/d/a and
  // /u/d/a/b are checked in turn. A home written /u/d/ ends in an empty element, which the second
  // half of the condition allows for.
  auto [h, t] = std::mismatch(home.begin(), home.end(), target.begin(), target.end());
  // Below the data home: every directory from the data home down to `dir`.
  if (h == home.end() || (std::next(h) == home.end() && h->empty())) {
    fs::path at = home;
    // Goes from the top down, so a directory is looked at only after its parent has passed.
    if (auto ok = check_private_dir(at); !ok) return ok;
    for (; t != target.end(); ++t) {
      // A trailing slash leaves an empty last element, which names no further directory.
      if (t->empty()) continue;
      at /= *t;
      if (auto ok = check_private_dir(at); !ok) return ok;
    }
    return {};
  }
  return check_private_dir(dir);
}

IoResult<void> check_secret_dir(const fs::path& dir) {
  if (auto ours = check_private_path(dir); !ours) return ours;
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0)
    return last_os_error(fmt::format("directory {}", escape_control(where.string())));
  // Search permission counts as well: 0700 passes, 0750 passes only with a private group, and 0711
  // is refused.
  if (open_to_others(st, 077) != 0)
    return std::unexpected(
        refused(where, fmt::format("can be read by other users (mode {:04o})", st.st_mode & 07777)));
  return {};
}

IoResult<std::string> read_private_file(const fs::path& path, bool secret) {
  const std::string shown = escape_control(path.string());
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular file test below
  // then turns it away.
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // Saved before lstat can change errno. open gives ENOENT both for an absent name and for a
    // link with an absent target; lstat tells them apart, as it succeeds on the link itself.
    const int code = errno;
    struct stat st {};
    if (code == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(path, ec);
      return std::unexpected(IoError::invalid_data(fmt::format(
          "{} is a symlink to {}, which is missing", shown, ec ? std::string("?") : escape_control(target.string()))));
    }
    return std::unexpected(IoError::from_errno(code, fmt::format("open {}", shown)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error(fmt::format("stat {}", shown));
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, "is not a regular file"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused(path, fmt::format("belongs to uid {}, not {}", st.st_uid, ::geteuid())));
  // Mode 0644 passes when secret is false and is refused when it is true.
  if (open_to_others(st, secret ? 077 : 022) != 0)
    return std::unexpected(refused(path, fmt::format("can be {} by other users (mode {:04o})",
                                                     secret ? "read or written" : "written", st.st_mode & 07777)));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error(fmt::format("read {}", shown));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  return out;
}

IoResult<platform::OwnedFd> open_private_file(const fs::path& path, int flags) {
  platform::OwnedFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int code = errno;
    if (code == ELOOP) return std::unexpected(refused(path, "is a symlink"));
    // A FIFO opened for writing with no reader.
    if (code == ENXIO) return std::unexpected(refused(path, "is not a regular file"));
    return std::unexpected(IoError::from_errno(code, fmt::format("open {}", escape_control(path.string()))));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error(fmt::format("stat {}", escape_control(path.string())));
  if (auto why = unfit_file(st)) return std::unexpected(refused(path, *why));
  // Acts on the descriptor, hence on the very file just checked. Any group or other bit leads to
  // 0600, even for a private group: 0640 becomes 0600, while 0400 stays.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return last_os_error(fmt::format("chmod {}", escape_control(path.string())));
  // O_NONBLOCK was needed for the open alone, so the caller gets a descriptor without it.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

IoResult<void> prepare_private_db(const fs::path& path) {
  // Looked at by name only: opening and closing a descriptor of a database would drop the POSIX locks that
  // SQLite holds on it for the other connections of this process.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    // The suffix is added to the whole name, extension included: x.db leads to x.db-wal, x.db-shm
    // and x.db-journal.
    const fs::path file = path.string() + suffix;
    struct stat st {};
    // A name that lstat cannot look up, such as a journal not yet made, is passed over.
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (auto why = unfit_file(st)) return std::unexpected(refused(file, *why));
    // chmod follows links, so unfit_file has to turn a link away first.
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0)
      return last_os_error(fmt::format("chmod {}", escape_control(file.string())));
  }
  return {};
}

}  // namespace kiv::store
