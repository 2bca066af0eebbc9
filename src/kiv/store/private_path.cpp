#include "kiv/store/private_path.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

IoError refused(const fs::path& path, std::string_view why) {
  return IoError{IoKind::PermissionDenied, fmt::format("{} {}", escape_control(path.string()), why), {}};
}

// Why a file's status makes it unfit to be ours, or none.
std::optional<std::string> unfit_file(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return std::string("is a symlink");
  if (!S_ISREG(st.st_mode)) return std::string("is not a regular file");
  if (st.st_uid != ::geteuid()) return fmt::format("belongs to uid {}, not {}", st.st_uid, ::geteuid());
  return std::nullopt;
}

fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

IoResult<void> check_private_dir(const fs::path& dir) {
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0)
    return last_os_error(fmt::format("directory {}", escape_control(where.string())));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(where, "is not a directory"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(refused(where, fmt::format("belongs to uid {}, not {}", st.st_uid, ::geteuid())));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(
        refused(where, fmt::format("can be written by other users (mode {:04o})", st.st_mode & 07777)));
  return {};
}

IoResult<void> check_private_path(const fs::path& dir) {
  const fs::path home = normal_absolute(home_dir());
  const fs::path target = normal_absolute(dir);
  auto [h, t] = std::mismatch(home.begin(), home.end(), target.begin(), target.end());
  // Below the data home: every directory from the data home down to `dir`.
  if (h == home.end() || (std::next(h) == home.end() && h->empty())) {
    fs::path at = home;
    if (auto ok = check_private_dir(at); !ok) return ok;
    for (; t != target.end(); ++t) {
      if (t->empty()) continue;
      at /= *t;
      if (auto ok = check_private_dir(at); !ok) return ok;
    }
    return {};
  }
  return check_private_dir(dir);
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
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return last_os_error(fmt::format("chmod {}", escape_control(path.string())));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

IoResult<void> prepare_private_db(const fs::path& path) {
  // Looked at by name only: opening and closing a descriptor of a database would drop the POSIX locks that
  // SQLite holds on it for the other connections of this process.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const fs::path file = path.string() + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (auto why = unfit_file(st)) return std::unexpected(refused(file, *why));
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), 0600) != 0)
      return last_os_error(fmt::format("chmod {}", escape_control(file.string())));
  }
  return {};
}

}  // namespace kiv::store
