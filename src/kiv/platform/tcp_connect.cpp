/*
 * Parses numeric addresses, connects to them within a time limit and writes under an optional
 * deadline. parse_socket_addr fills the SocketAddr that tcp_connect_timeout uses; the TcpStream
 * there owns the descriptor as soon as the socket exists, so the error returns after that close
 * it. The socket is non-blocking just for the connect: write_all needs it blocking, because its
 * limit rests on SO_SNDTIMEO. Both limits use the steady clock, so setting the wall clock does not
 * move them.
 */
#include "kiv/platform/tcp_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kiv::platform {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at or below 99999, far from overflowing, and the range check
  // then rejects values such as 70000. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  SocketAddr out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // In "[::1]:80" the bracket closes at index 4, the colon must sit at 5 and the port starts at
    // 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    // inet_pton stops at a NUL, so without this check a valid address followed by a NUL and more
    // text would pass.
    if (host.find('\0') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1)
      return std::nullopt;
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(*port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  // Splitting at the last colon leaves "::1" as the host of an unbracketed "::1:80", which
  // inet_pton refuses as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (host.find('\0') != std::string::npos || inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1)
    return std::nullopt;
  sa->sin_family = AF_INET;
  sa->sin_port = htons(*port);
  out.len = sizeof(sockaddr_in);
  return out;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> TcpStream::arm_send_timeout() {
  if (!deadline_) return {};
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - std::chrono::steady_clock::now());
  // A zero timeval would mean no limit at all to SO_SNDTIMEO, so a spent deadline has to fail
  // before it is set.
  if (left.count() <= 0) return std::unexpected(IoError{IoKind::TimedOut, "send timed out", {}});
  timeval tv{};
  // 1500000 microseconds left become 1 second and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return last_os_error("set send timeout");
  return {};
}

IoResult<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // Armed again before each send with the time still left, so a peer that drains slowly cannot
    // restart the limit with every partial write.
    if (auto armed = arm_send_timeout(); !armed) return armed;
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // SO_SNDTIMEO expiry reports EAGAIN on a blocking socket.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(IoError{IoKind::TimedOut, "send timed out", errno});
      return last_os_error();
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    off += static_cast<size_t>(n);
  }
  return {};
}

IoResult<TcpStream> tcp_connect_timeout(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return last_os_error("socket");
  TcpStream stream(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    // After EINPROGRESS or EINTR the connection attempt carries on in the background, so it is
    // waited for below; other errors are final.
    if (errno != EINPROGRESS && errno != EINTR) return last_os_error();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The cast drops fractions, so less than one millisecond left counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError{IoKind::TimedOut, "connection timed out", {}});
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return last_os_error("poll");
      }
      if (r == 0) continue;
      break;
    }
    // Being writable only shows that the attempt has ended. A refused connection wakes poll too,
    // and SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_os_error("getsockopt");
    if (err != 0) return std::unexpected(IoError::from_errno(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error("fcntl");
  return stream;
}

}  // namespace kiv::platform
