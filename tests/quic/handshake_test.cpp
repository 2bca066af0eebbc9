/*
 * Dials endpoints over loopback and checks both outcomes of a handshake. When it succeeds, each
 * side must report the other's id and the agreed ALPN. When it is refused, the dialer must get the
 * right error and the server's accept() must yield nothing. The last test replaces the dialer with
 * a forged client, for a hello that a normal endpoint does not send.
 */
#include "kiv/quic/testing/hello_forger.hpp"
#include "support/loopback_udp.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

TEST_F(QuicTest, HandshakeBothWaysExposesIdsAndAlpn) {
  Endpoint a = bind();
  Endpoint b = bind();
  // The second round swaps the roles on the same two endpoints, so each of them both dials and
  // accepts.
  for (auto [from, to, alpn] : {std::tuple{&a, &b, "kiv-core/net/0"}, std::tuple{&b, &a, "kiv-core/pair/0"}}) {
    auto [dialed, accepted] = connect_pair(*from, *to, alpn);
    ASSERT_TRUE(dialed && accepted);
    EXPECT_EQ(dialed.remote_id(), to->id());
    EXPECT_EQ(accepted.remote_id(), from->id());
    EXPECT_EQ(dialed.alpn(), alpn);
    EXPECT_EQ(accepted.alpn(), alpn);
    EXPECT_TRUE(accepted.remote_address().address().is_loopback());
  }
}

TEST_F(QuicTest, LoopbackAddressListsBothFamilies) {
  Endpoint a = bind();
  auto addr = a.addr();
  ASSERT_EQ(addr.addrs.size(), 2u);
  EXPECT_EQ(addr.addrs[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(addr.addrs[1].address().to_string(), "::1");
  EXPECT_NE(addr.addrs[0].port(), 0);
}

TEST_F(QuicTest, RefusedDialsFailAndNeverReachAccept) {
  struct Case {
    const char* name;
    bool wrong_id;
    std::string alpn;
    std::string message;
  };
  const Case cases[] = {
      {"wrong expected id", true, "kiv-core/net/0", "handshake failed: peer key does not match the dialed id"},
      {"unknown alpn", false, "kiv-core/bogus/0", "handshake refused by peer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server = bind();
    BindOptions o = options({"kiv-core/net/0"});
    Endpoint client = bind_with(o);
    EndpointAddr target = server.addr();
    // Takes the id of another, short-lived endpoint: a well-formed id that is not the server's.
    // The addresses stay the server's, so the dial does reach it and fails on the key it shows.
    if (c.wrong_id) target.id = bind().id();
    auto r = run<std::pair<Result<Connection>, bool>>([&]() -> Task<std::pair<Result<Connection>, bool>> {
      auto conn = co_await client.connect(target, c.alpn);
      // The wait begins only after the dial has ended, and leaves 300 ms for a connection that
      // would surface late on the server's side.
      auto inc = co_await runtime::with_timeout<std::optional<Incoming>>(300ms, server.accept());
      co_return std::pair{conn, inc.has_value()};
    });
    ASSERT_FALSE(r.first.has_value());
    EXPECT_EQ(r.first.error().kind, ErrorKind::Connect);
    EXPECT_TRUE(r.first.error().message.starts_with(c.message)) << r.first.error().message;
    EXPECT_FALSE(r.second) << "a refused dial reached accept()";
  }
}

// A dialer with no key to show (a client of the testing library: ours always has one) gets as far as the
// server's proof of its own key and is then refused with certificate_required, in the handshake; accept()
// never sees it.
TEST_F(QuicTest, ADialerWithoutAKeyIsRefusedAndNeverReachesAccept) {
  // QUIC reports a TLS alert as 0x100 plus the alert's number; certificate_required is 116, which
  // gives 0x174.
  constexpr uint64_t kCertificateRequired = 0x100 + 116;
  Endpoint server = bind();
  testing_support::LoopbackUdpSocket sock;
  HelloEdit keyless;
  keyless.certificate = false;
  auto dialer = HelloForger::create({asio::ip::make_address("127.0.0.1"), sock.port()}, server.addr().addrs.front(),
                                    keyless);
  ASSERT_TRUE(dialer);
  dialer->play(sock.fd(), 10s);
  ASSERT_TRUE(dialer->close_code()) << "the server did not refuse the dial";
  EXPECT_EQ(*dialer->close_code(), kCertificateRequired) << dialer->close_reason();
  // In TLS 1.3 a client finishes its handshake once it has checked the server's messages and sent
  // its own last ones. The server can judge the absent certificate only after that, so completion
  // and refusal are both expected here.
  EXPECT_TRUE(dialer->handshake_completed()) << "refused before the server showed its key";
  auto inc = run<bool>([&]() -> Task<bool> {
    co_return (co_await runtime::with_timeout<std::optional<Incoming>>(300ms, server.accept())).has_value();
  });
  EXPECT_FALSE(inc) << "a refused dial reached accept()";
}

}  // namespace
}  // namespace kiv::quic::testing
