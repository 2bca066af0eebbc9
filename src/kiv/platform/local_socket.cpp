/*
 * Opens, binds, accepts and connects Unix stream sockets, with interrupted calls retried and
 * failures returned as IoError. The name-based functions turn a name into a path in the per-user
 * directory, which is created and checked on the way, then go on to the path-based ones. A new
 * descriptor sits in a SocketFd until the operation has succeeded, so an early return closes it;
 * release then passes it to the stream or listener that will own it.
 */
#include "kiv/platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/env.hpp"

namespace kiv::platform {
namespace {

// One byte is kept back for the terminating NUL: sun_path is 108 bytes on Linux, so a path may
// have 107.
constexpr size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;

IoResult<sockaddr_un> socket_address(const std::string& path) {
  if (path.size() > kMaxPath)
    return std::unexpected(IoError{IoKind::InvalidInput,
                                   fmt::format("local socket path too long ({} bytes, at most {}): {}", path.size(),
                                               kMaxPath, path),
                                   {}});
  // The kernel would end the name at an inner NUL and so use a shorter path than the one given.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(IoError{IoKind::InvalidInput, "local socket path holds a NUL byte", {}});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

IoResult<SocketFd*> new_socket(std::unique_ptr<SocketFd>& holder) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_os_error("local socket");
  holder = std::make_unique<SocketFd>(fd);
  return holder.get();
}

int connect_fd(int fd, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno == EINTR) continue;
    // A connect interrupted earlier may have completed meanwhile, which the retry reports as
    // EISCONN; that counts as success.
    if (errno == EISCONN) return 0;
    return errno;
  }
}

// A stale socket file is a socket nobody listens on; anything else at the path is left alone.
bool is_stale_socket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  std::unique_ptr<SocketFd> probe;
  // Without a probe socket nothing is proved, so the file counts as live and stays.
  if (!new_socket(probe)) return false;
  return connect_fd(probe->get(), addr) == ECONNREFUSED;
}

IoResult<void> check_socket_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_os_error(fmt::format("local socket directory {}", dir));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(
        IoError{IoKind::PermissionDenied, fmt::format("local socket directory {} is a symlink", dir), {}});
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(
        IoError{IoKind::PermissionDenied, fmt::format("local socket directory {} is not a directory", dir), {}});
  if (st.st_uid != ::geteuid())
    return std::unexpected(IoError{
        IoKind::PermissionDenied,
        fmt::format("local socket directory {} belongs to uid {}, not {}", dir, st.st_uid, ::geteuid()),
        {}});
  // Runs last, once the entry is known to be a directory of ours; 0755 & 077 is 055, so such a
  // mode is tightened to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return last_os_error(fmt::format("chmod local socket directory {}", dir));
  return {};
}

// Keeps a name inside the socket directory: "a/b" or ".." would lead elsewhere, so both are
// refused.
bool is_one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<size_t> socket_read_some(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // An empty buffer also gives 0, so a caller that takes 0 as end of stream must offer at least
    // one byte.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return last_os_error();
  }
}

IoResult<size_t> socket_write_some(int fd, std::span<const uint8_t> buf) {
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process. The count may be short; sending the rest is up to the caller.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return last_os_error();
  }
}

IoResult<size_t> socket_write_some_pair(int fd, std::span<const uint8_t> head, std::span<const uint8_t> tail) {
  // iovec has no const form, but sendmsg only reads through it. With a 4-byte head and a 10-byte
  // tail, a result of 6 means the head and two bytes of the tail went out.
  iovec iov[2] = {{const_cast<uint8_t*>(head.data()), head.size()}, {const_cast<uint8_t*>(tail.data()), tail.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return last_os_error();
  }
}

IoResult<std::pair<LocalStream, LocalStream>> local_stream_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return last_os_error("socketpair");
  return std::pair{LocalStream::adopt(fds[0]), LocalStream::adopt(fds[1])};
}

IoResult<std::string> local_socket_dir() {
  std::string dir;
  if (auto runtime = env_get_nonempty("XDG_RUNTIME_DIR"))
    dir = *runtime + "/kiv";
  else
    dir = fmt::format("/tmp/kiv-{}", ::geteuid());
  // An existing entry is accepted here whatever it is; check_socket_dir decides next whether it
  // can be used. mkdir makes only the last component, so the parent must exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return last_os_error(fmt::format("create local socket directory {}", dir));
  if (auto ok = check_socket_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

IoResult<std::string> local_socket_path(std::string_view name) {
  if (!is_one_component(name))
    return std::unexpected(
        IoError{IoKind::InvalidInput, fmt::format("not a valid local socket name: \"{}\"", escape_control(name)), {}});
  auto dir = local_socket_dir();
  if (!dir) return std::unexpected(dir.error());
  return fmt::format("{}/{}", *dir, name);
}

IoResult<LocalListener> LocalListener::bind(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  return bind_path(*path);
}

IoResult<LocalListener> LocalListener::bind_path(const std::string& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  std::unique_ptr<SocketFd> sock;
  if (auto s = new_socket(sock); !s) return std::unexpected(s.error());
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  if (::bind(sock->get(), sa, sizeof *addr) != 0) {
    // Saved first because the system calls in is_stale_socket can overwrite errno.
    const int err = errno;
    if (err != EADDRINUSE || !is_stale_socket(path, *addr))
      return std::unexpected(IoError::from_errno(err, fmt::format("bind local socket {}", path)));
    ::unlink(path.c_str());
    // Tried once more only: if another process took the path since the unlink, that comes back as
    // an error.
    if (::bind(sock->get(), sa, sizeof *addr) != 0) return last_os_error(fmt::format("bind local socket {}", path));
  }
  if (::listen(sock->get(), SOMAXCONN) != 0) return last_os_error(fmt::format("listen on local socket {}", path));
  // Device and inode identify the socket file, so the destructor can tell it from a later one at
  // the same path.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_os_error(fmt::format("local socket {}", path));
  return LocalListener(sock->release(), path, st.st_dev, st.st_ino);
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), dev_(other.dev_), ino_(other.ino_) {
  // The moved-from object must neither close the descriptor nor remove the socket file; -1 makes
  // its destructor return early.
  other.fd_ = -1;
}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // Swapping leaves this object's former listener in `other`, so its descriptor and socket file
    // last until `other` is destroyed.
    std::swap(fd_, other.fd_);
    std::swap(path_, other.path_);
    std::swap(dev_, other.dev_);
    std::swap(ino_, other.ino_);
  }
  return *this;
}

LocalListener::~LocalListener() {
  if (fd_ < 0) return;
  ::close(fd_);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

IoResult<LocalStream> LocalListener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return last_os_error(fmt::format("accept on local socket {}", path_));
    }
    // Owns the connection while the peer is checked, so each `continue` below closes it before the
    // next wait.
    SocketFd conn(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    if (cred.uid != ::geteuid() && cred.uid != 0) continue;  // closed as `conn` goes
    return LocalStream::adopt(conn.release());
  }
}

IoResult<LocalStream> local_connect(std::string_view name) {
  auto path = local_socket_path(name);
  if (!path) return std::unexpected(path.error());
  return local_connect_path(*path);
}

IoResult<LocalStream> local_connect_path(const std::string& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  std::unique_ptr<SocketFd> sock;
  if (auto s = new_socket(sock); !s) return std::unexpected(s.error());
  if (int err = connect_fd(sock->get(), *addr); err != 0) {
    IoError e = IoError::from_errno(err, fmt::format("connect local socket {}", path));
    // A socket file nobody listens on is as absent as no file.
    if (err == ECONNREFUSED) e.kind = IoKind::NotFound;
    return std::unexpected(std::move(e));
  }
  return LocalStream::adopt(sock->release());
}

}  // namespace kiv::platform
