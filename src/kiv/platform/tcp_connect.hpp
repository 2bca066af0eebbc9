// Blocking TCP client sockets with a bounded connect: numeric socket addresses only (no name lookup), a
// non-blocking connect waited for with poll, then a blocking descriptor with an optional send timeout.
// Descriptors are CLOEXEC and every write uses MSG_NOSIGNAL. No threads, no locks.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/base/io_error.hpp"

namespace kiv::platform {

struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port 0-65535; anything else (host names included) is none.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Bounds every later write together: once the deadline has passed, a write that has not finished fails with
  // TimedOut (each send waits at most the time left, through SO_SNDTIMEO).
  void set_write_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // Writes every byte; EINTR is retried, a write that accepts nothing fails ("failed to write whole buffer").
  IoResult<void> write_all(std::span<const uint8_t> bytes);

 private:
  IoResult<void> arm_send_timeout();

  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Connects within `timeout`; a refusal, an unreachable address or the deadline is an error.
IoResult<TcpStream> tcp_connect_timeout(const SocketAddr& addr, std::chrono::milliseconds timeout);

}  // namespace kiv::platform
