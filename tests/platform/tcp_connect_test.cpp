/*
 * Checks the parsing of numeric socket addresses and the timed connect and write calls, over real
 * loopback sockets. Listening opens a port chosen by the kernel and builds its address through
 * parse_socket_addr, so the connect tests rest on the parser too. Nothing here calls accept: the
 * kernel completes handshakes into the listen queue, and the timeout tests rely on that queue or
 * the receive buffer filling up.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/tcp_connect.hpp"

namespace kiv::platform {
namespace {

struct ParseCase {
  const char* text;
  // nullopt means the text must be rejected, and port is then not looked at.
  std::optional<int> family;
  uint16_t port;
};

TEST(ParseSocketAddr, NumericAddressesOnly) {
  const ParseCase cases[] = {
      {"127.0.0.1:80", AF_INET, 80},
      {"0.0.0.0:0", AF_INET, 0},
      {"10.1.2.3:65535", AF_INET, 65535},
      {"[::1]:8080", AF_INET6, 8080},
      {"[fe80::1:2]:1", AF_INET6, 1},
      {"127.0.0.1:65536", std::nullopt, 0},
      {"127.0.0.1:", std::nullopt, 0},
      {"127.0.0.1", std::nullopt, 0},
      {"127.0.0.1:+80", std::nullopt, 0},
      {"127.0.0.1: 80", std::nullopt, 0},
      {"localhost:80", std::nullopt, 0},
      {"::1:80", std::nullopt, 0},
      {"[::1]80", std::nullopt, 0},
      {"[127.0.0.1]:80", std::nullopt, 0},
      {"1.2.3:80", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto addr = parse_socket_addr(c.text);
    ASSERT_EQ(addr.has_value(), c.family.has_value()) << c.text;
    // The assertion above has matched both sides, so past this point c.family holds a value.
    if (!addr) continue;
    EXPECT_EQ(addr->storage.ss_family, *c.family) << c.text;
    // The port lies in the struct of the address family and in network byte order, so the family
    // picks the cast and ntohs comes before the comparison.
    const auto port = *c.family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&addr->storage)->sin_port
                                           : reinterpret_cast<const sockaddr_in6*>(&addr->storage)->sin6_port;
    EXPECT_EQ(ntohs(port), c.port) << c.text;
  }
}

struct Listening {
  int fd = -1;
  uint16_t port = 0;
  explicit Listening(int backlog, int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen so that accepted connections start with the small buffer; 0 leaves the
    // system default.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, backlog);
    // The bind asked for port 0, so getsockname is what reveals the port the kernel assigned.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Listening() {
    if (fd >= 0) ::close(fd);
  }
  SocketAddr addr() const { return *parse_socket_addr("127.0.0.1:" + std::to_string(port)); }
};

TEST(TcpConnect, ConnectsWithABlockingCloexecDescriptor) {
  Listening l(4);
  auto s = tcp_connect_timeout(l.addr(), std::chrono::seconds(2));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC);
  // The caller gets a descriptor in blocking mode, whatever the timed connect needed on the way.
  EXPECT_FALSE(::fcntl(s->fd(), F_GETFL) & O_NONBLOCK);
  const std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_TRUE(s->write_all(bytes).has_value());
}

TEST(TcpConnect, RefusedWhenNothingListens) {
  SocketAddr addr;
  {
    // The listener closes at the end of this block, which leaves addr naming a port that was valid
    // a moment ago and now refuses.
    Listening l(1);
    addr = l.addr();
  }
  auto s = tcp_connect_timeout(addr, std::chrono::seconds(2));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, IoKind::ConnectionRefused);
}

// A full accept queue drops further handshakes, so the connect only ends by its deadline.
TEST(TcpConnect, GivesUpAtTheDeadline) {
  Listening l(0);
  std::vector<TcpStream> queued;
  std::optional<IoError> last;
  // A backlog of 0 may still admit a connection or more, so the loop connects until one fails. The
  // bound of 16 keeps the test finite, at 300 ms per attempt.
  for (int i = 0; i < 16 && !last; ++i) {
    auto s = tcp_connect_timeout(l.addr(), std::chrono::milliseconds(300));
    if (s) queued.push_back(std::move(*s));
    else last = s.error();
  }
  ASSERT_TRUE(last.has_value()) << "every connect was accepted into the queue";
  EXPECT_EQ(last->kind, IoKind::TimedOut);
}

TEST(TcpConnect, WritesStopAtTheirDeadline) {
  Listening l(4, /*rcvbuf=*/4096);
  auto s = tcp_connect_timeout(l.addr(), std::chrono::seconds(2));
  ASSERT_TRUE(s.has_value());
  s->set_write_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  // 32 << 20 is 33554432 bytes, far more than a 4096-byte receive buffer and the sender's own
  // buffer take in while nobody reads, so write_all has to stall until the deadline.
  const std::vector<uint8_t> big(32 << 20, 0x55);
  auto r = s->write_all(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
}

}  // namespace
}  // namespace kiv::platform
