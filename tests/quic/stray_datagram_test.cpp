// Datagrams for no connection of the endpoint's: junk from the address of connections in progress is no
// packet of theirs. It counts in no connection's bytes received (what a server may send an address it has
// not validated: three times that), and only a datagram ending in a token a peer gave reaches a connection.
#include <poll.h>
#include <sys/socket.h>

#include <vector>

#include "kiv/crypto/random.hpp"
#include "support/eventually.hpp"
#include "support/loopback_udp.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

TEST_F(QuicTest, JunkFromAnUnvalidatedAddressWidensNoHandshakesAmplificationBudget) {
  constexpr size_t kInitials = 16, kJunk = 600;
  TransportConfig handshakes;
  handshakes.handshake_timeout = 3s;
  Endpoint server = bind({"kiv-core/net/0"}, handshakes);
  Endpoint forger = bind();
  const EndpointAddr target = testing_support::v4_only(server.addr());
  auto initials = run<std::vector<std::vector<uint8_t>>>([&] { return first_packets(forger, target, kInitials); });
  ASSERT_EQ(initials.size(), kInitials);
  // The victim: an address that never answers, whose socket counts what the server sends it.
  testing_support::LoopbackUdpSocket victim;
  ASSERT_NE(victim.port(), 0);
  const SocketAddr& to = target.addrs.front();
  size_t sent = 0;
  auto send = [&](const std::vector<uint8_t>& d) {
    ASSERT_EQ(::sendto(victim.fd(), d.data(), d.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(d.size()));
    sent += d.size();
  };
  size_t received = 0;
  std::vector<uint8_t> buf(65536);
  auto drain = [&] {
    pollfd p{victim.fd(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::recv(victim.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      received += static_cast<size_t>(n);
    }
  };
  for (const auto& d : initials) send(d);
  // The handshakes spend most of what they may send the address they have not validated.
  ASSERT_TRUE(eventually([&] {
    drain();
    return received >= 5 * sent / 2;
  }));
  // A short-header datagram with an id the server never issued, from the same address and port.
  std::vector<uint8_t> junk(kJunk);
  crypto::random_bytes(junk);
  junk[0] = 0x40 | (junk[0] & 0x3f);
  send(junk);
  // Until every handshake has timed out, none of them sending more.
  eventually([&] {
    drain();
    return half_open_count(server) == 0;
  }, std::chrono::seconds(60));
  ASSERT_EQ(half_open_count(server), 0u);
  drain();
  std::printf("sent the victim %zu bytes for %zu received from it: %.2fx\n", received, sent,
              static_cast<double>(received) / static_cast<double>(sent));
  EXPECT_LE(received, 3 * sent);
}

}  // namespace
}  // namespace kiv::quic::testing
