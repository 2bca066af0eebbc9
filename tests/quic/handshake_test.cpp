#include "quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

TEST_F(QuicTest, HandshakeBothWaysExposesIdsAndAlpn) {
  Endpoint a = bind();
  Endpoint b = bind();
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
    bool no_key;
    std::string alpn;
    std::string message;
  };
  const Case cases[] = {
      {"wrong expected id", true, false, "kiv-core/net/0", "handshake failed: peer key does not match the dialed id"},
      {"dialer without a key", false, true, "kiv-core/net/0", "handshake refused by peer: "},
      {"unknown alpn", false, false, "kiv-core/bogus/0", "handshake refused by peer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint server = bind();
    BindOptions o = options({"kiv-core/net/0"});
    Endpoint client = bind_with(o);
    if (c.no_key) set_omit_client_certificate(client, true);
    EndpointAddr target = server.addr();
    if (c.wrong_id) target.id = bind().id();
    auto r = run<std::pair<Result<Connection>, bool>>([&]() -> Task<std::pair<Result<Connection>, bool>> {
      auto conn = co_await client.connect(target, c.alpn);
      auto inc = co_await runtime::with_timeout<std::optional<Incoming>>(300ms, server.accept());
      co_return std::pair{conn, inc.has_value()};
    });
    ASSERT_FALSE(r.first.has_value());
    EXPECT_EQ(r.first.error().kind, ErrorKind::Connect);
    EXPECT_TRUE(r.first.error().message.starts_with(c.message)) << r.first.error().message;
    EXPECT_FALSE(r.second) << "a refused dial reached accept()";
  }
}

}  // namespace
}  // namespace kiv::quic::testing
