// The data home is the user's alone: its directories are 0700, its files 0600 whatever the umask, and a
// directory another user could write (or that is not ours, or a link another user owns) is refused, so nobody
// else can plant a link, a FIFO or a file of their own where this process creates or replaces one. Links in
// the path above the data home are the machine's own layout and are followed. Files are opened without following
// a link and without waiting on a FIFO. Callable from any thread; no lock is taken.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "kiv/base/io_error.hpp"
#include "kiv/platform/owned_fd.hpp"

namespace kiv::store {

// Whether the group has no member but the owner (its primary group or a supplementary one), as a group the
// system made for this user alone: such a group may write or read what the owner's files allow.
bool group_is_private(gid_t gid, uid_t owner);

// `dir` (followed when a link) must be a directory that belongs to this user and that others can not write (its
// group neither, unless private to the owner); a link there must be this user's or root's, for another user could
// repoint it. Otherwise a PermissionDenied error naming it.
IoResult<void> check_private_dir(const std::filesystem::path& dir);

// check_private_dir for `dir` and, when it lies in the data home, for the data home and every directory
// between them.
IoResult<void> check_private_path(const std::filesystem::path& dir);

// check_private_path, and `dir` must not be open for others to read either (an identity directory).
IoResult<void> check_secret_dir(const std::filesystem::path& dir);

// The whole of a file whose directory passes check_secret_dir: followed when a link (a volume mounted there),
// it must be a regular file of this user that others can neither write nor, when `secret`, read; otherwise a
// PermissionDenied error naming it. A link to a missing file is an InvalidData error naming the link, never
// NotFound: only a file that is not there at all is one to make.
IoResult<std::string> read_private_file(const std::filesystem::path& path, bool secret);

// Opens `path` with `flags` (O_CREAT makes it 0600) plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC; refuses a link,
// anything but a regular file and a file of another user, and makes a file of ours open to others 0600.
IoResult<platform::OwnedFd> open_private_file(const std::filesystem::path& path, int flags);

// Checks a database SQLite opens, before and after the open, with its -wal, -shm and -journal files: none may
// be a link, anything but a regular file or another user's, and those of ours are made 0600 (SQLite gives a
// -wal and -shm it makes the database's mode). Never opens them (that would drop SQLite's POSIX locks).
IoResult<void> prepare_private_db(const std::filesystem::path& path);

}  // namespace kiv::store
