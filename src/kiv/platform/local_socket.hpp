// Local sockets: Unix stream sockets named inside a per-user 0700 directory ($XDG_RUNTIME_DIR/kiv, else
// /tmp/kiv-UID), the machine's stand-in for named pipes. A listener's accept admits only peers of our uid
// (or root, checked with SO_PEERCRED); reads and writes block; every write is MSG_NOSIGNAL. A stream splits
// into a receive half and a send half that may be used from two threads at once (they share one socket,
// closed when both are gone). No locks inside: each stream or half is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/io_error.hpp"

namespace kiv::platform {

// Owns one socket descriptor; closes it when dropped.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd();
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Blocking reads and writes on a shared socket; the common part of a stream and its halves.
IoResult<size_t> socket_read_some(int fd, std::span<uint8_t> buf);         // 0 at end of stream
IoResult<size_t> socket_write_some(int fd, std::span<const uint8_t> buf);  // MSG_NOSIGNAL
// One sendmsg of `head` then `tail` (MSG_NOSIGNAL); the count may end inside either.
IoResult<size_t> socket_write_some_pair(int fd, std::span<const uint8_t> head, std::span<const uint8_t> tail);

// Streams and halves are move-only, so each has one user.
class LocalRecvHalf {
 public:
  explicit LocalRecvHalf(std::shared_ptr<SocketFd> sock) : sock_(std::move(sock)) {}
  LocalRecvHalf(LocalRecvHalf&&) = default;
  LocalRecvHalf& operator=(LocalRecvHalf&&) = default;
  IoResult<size_t> read_some(std::span<uint8_t> buf) { return socket_read_some(sock_->get(), buf); }
  int native_handle() const { return sock_->get(); }

 private:
  std::shared_ptr<SocketFd> sock_;
};

class LocalSendHalf {
 public:
  explicit LocalSendHalf(std::shared_ptr<SocketFd> sock) : sock_(std::move(sock)) {}
  LocalSendHalf(LocalSendHalf&&) = default;
  LocalSendHalf& operator=(LocalSendHalf&&) = default;
  IoResult<size_t> write_some(std::span<const uint8_t> buf) { return socket_write_some(sock_->get(), buf); }
  IoResult<size_t> write_some_pair(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
    return socket_write_some_pair(sock_->get(), head, tail);
  }
  IoResult<void> flush() { return {}; }
  int native_handle() const { return sock_->get(); }

 private:
  std::shared_ptr<SocketFd> sock_;
};

class LocalStream {
 public:
  // Takes ownership of a connected stream socket.
  static LocalStream adopt(int fd) { return LocalStream(std::make_shared<SocketFd>(fd)); }
  LocalStream(LocalStream&&) = default;
  LocalStream& operator=(LocalStream&&) = default;

  IoResult<size_t> read_some(std::span<uint8_t> buf) { return socket_read_some(sock_->get(), buf); }
  IoResult<size_t> write_some(std::span<const uint8_t> buf) { return socket_write_some(sock_->get(), buf); }
  IoResult<size_t> write_some_pair(std::span<const uint8_t> head, std::span<const uint8_t> tail) {
    return socket_write_some_pair(sock_->get(), head, tail);
  }
  IoResult<void> flush() { return {}; }
  int native_handle() const { return sock_->get(); }

  // The two halves keep the socket open until both are dropped.
  std::pair<LocalRecvHalf, LocalSendHalf> split() && { return {LocalRecvHalf(sock_), LocalSendHalf(std::move(sock_))}; }

 private:
  explicit LocalStream(std::shared_ptr<SocketFd> sock) : sock_(std::move(sock)) {}
  std::shared_ptr<SocketFd> sock_;
};

// A connected pair of streams (socketpair), for in-process peers and tests.
IoResult<std::pair<LocalStream, LocalStream>> local_stream_pair();

// The per-user socket directory, created 0700 when missing; refused unless it is a directory we own and not
// a symlink.
IoResult<std::string> local_socket_dir();
// The socket path of a name: the directory, "/", the name unchanged. A name must be one path component.
IoResult<std::string> local_socket_path(std::string_view name);

class LocalListener {
 public:
  // Binds the name inside the per-user directory.
  static IoResult<LocalListener> bind(std::string_view name);
  // Binds an explicit path. A stale socket file there (connect refused) is removed first; a live one is not.
  static IoResult<LocalListener> bind_path(const std::string& path);

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  ~LocalListener();  // closes, and removes the socket file while it is still the one bound here

  // Blocks until a peer of our uid (or root) connects; other peers are closed at once and waited past.
  IoResult<LocalStream> accept();
  const std::string& path() const { return path_; }

 private:
  LocalListener(int fd, std::string path, uint64_t dev, uint64_t ino) : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  std::string path_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// Connects to the name in the per-user directory; no listener there is a NotFound error.
IoResult<LocalStream> local_connect(std::string_view name);
IoResult<LocalStream> local_connect_path(const std::string& path);

}  // namespace kiv::platform
