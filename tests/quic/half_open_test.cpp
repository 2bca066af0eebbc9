// Floods of abandoned first packets: the accepting endpoint keeps a bounded number of handshakes in progress
// (per source address and in all) and answers the rest with Retries, so a normal dial still gets through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kiv/quic/half_open.hpp"
#include "quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using detail::HalfOpen;

// A UDP socket on a loopback address of its own (all of 127.0.0.0/8 is loopback) that only sends.
class FloodSource {
 public:
  explicit FloodSource(uint8_t last_octet) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl((127u << 24) | last_octet);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~FloodSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void send(const std::vector<uint8_t>& pkt, const SocketAddr& to) {
    ::sendto(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class HalfOpenTest : public QuicTest {
 protected:
  // Sends `per_source` distinct first packets from each of `sources` loopback addresses, then dials the server
  // from the usual 127.0.0.1 (its packets queue behind the flood's); true when the dial completed.
  bool flood_then_dial(Endpoint& server, Endpoint& flooder, Endpoint& dialer, uint8_t first_octet, size_t sources,
                       size_t per_source) {
    EndpointAddr target = server.addr();
    std::erase_if(target.addrs, [](const SocketAddr& a) { return !a.address().is_v4(); });
    auto packets = run<std::vector<std::vector<uint8_t>>>(
        [&] { return first_packets(flooder, target, sources * per_source); });
    EXPECT_EQ(packets.size(), sources * per_source);
    std::vector<std::unique_ptr<FloodSource>> from;
    for (size_t i = 0; i < sources; ++i) {
      from.push_back(std::make_unique<FloodSource>(static_cast<uint8_t>(first_octet + i)));
      EXPECT_TRUE(from.back()->ok());
    }
    for (size_t i = 0; i < packets.size(); ++i) from[i % sources]->send(packets[i], target.addrs.front());
    auto started = std::chrono::steady_clock::now();
    auto conn = run<Result<Connection>>([&] { return dialer.connect(target, "kiv-core/net/0"); });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("dial during a flood of %zu first packets from %zu addresses: %lld ms\n", packets.size(), sources,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
    return conn.has_value();
  }
};

TEST_F(HalfOpenTest, AbandonedFirstPacketsAreBoundedPerSourceAndInAll) {
  auto server = bind();
  auto flooder = bind();
  auto dialer = bind();

  // One source: only its share is kept (and the dial from another address, which is not held up).
  ASSERT_TRUE(flood_then_dial(server, flooder, dialer, 2, 1, 100));
  EXPECT_EQ(half_open_peak(server), HalfOpen::kPerAddress + 1);

  // Many sources: the endpoint's bound caps them together; the dial comes in through a Retry (its own address
  // now meets a full endpoint) and may take one slot past the bound.
  ASSERT_TRUE(flood_then_dial(server, flooder, dialer, 10, 40, 30));
  EXPECT_GE(half_open_peak(server), HalfOpen::kPerEndpoint);
  EXPECT_LE(half_open_peak(server), HalfOpen::kPerEndpoint + 1);

  // The abandoned ones time out and free their slots.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (half_open_count(server) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(half_open_count(server), 0u);
}

// One host that follows every Retry holds no more than its own bound of proved handshakes, so the places the
// others need stay free: a dial from another address gets through at once instead of after the flood's
// handshakes time out.
TEST_F(HalfOpenTest, AHostThatEchoesItsRetryTokensHoldsOnlyItsShare) {
  auto server = bind();
  auto flooder = bind();
  auto dialer = bind();
  EndpointAddr target = server.addr();
  std::erase_if(target.addrs, [](const SocketAddr& a) { return !a.address().is_v4(); });
  FloodSource source(30);
  ASSERT_TRUE(source.ok());
  const size_t echoed = run<size_t>([&] { return echo_retries(flooder, target, {source.fd()}, 700); });
  EXPECT_GT(echoed, HalfOpen::kValidatedPerAddress) << "the flood proved its address many times over";
  EXPECT_GT(half_open_peak(server), HalfOpen::kPerAddress) << "a proved address has more room";
  EXPECT_LE(half_open_peak(server), HalfOpen::kValidatedPerAddress);
  // Well below the ten seconds the flood's handshakes live.
  auto conn = runtime::block_on<Result<Connection>>(*rt_, 5000ms, [&](runtime::Abandon) {
    return dialer.connect(target, "kiv-core/net/0");
  });
  ASSERT_TRUE(conn.has_value()) << "the dial waited for the flood to time out";
  EXPECT_TRUE(conn->has_value()) << (*conn ? "" : (*conn).error().message);
}

}  // namespace
}  // namespace kiv::quic::testing
