/*
 * Runs real endpoints through the fixture to check how binding, dialing and accepting report their
 * results, then checks the JSON form of an endpoint address without any network. The networked
 * tests hand a coroutine to run and examine the value it returns. Failures from bind_endpoint and
 * connect_endpoint are matched by the prefix of their text, while the JSON errors are compared
 * whole.
 */
#include <sys/socket.h>

#include <set>
#include <vector>

#include "kiv/proto/identity.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

TEST_F(QuicTest, EndpointIdHexIsTheNodeKeysPublicKey) {
  auto key = proto::NodeKey::generate();
  BindOptions o = options({"kiv-core/net/0"});
  // The endpoint is bound under the node key's own seed, which is what lets the two hex ids be
  // compared.
  o.secret_key = key.seed_bytes();
  auto ex = rt_->executor();
  auto ep = run<std::expected<Endpoint, EndpointError>>([=]() { return bind_endpoint(ex, o); });
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(endpoint_id_hex(*ep), key.identity().to_hex());
}

TEST_F(QuicTest, PortTakenAndCustomRelayFailTheBind) {
  // Stays in scope for the whole test so that its port is still held when the second bind asks for
  // it.
  Endpoint first = bind();
  BindOptions taken = options({"kiv-core/net/0"});
  taken.bind_mode = BindMode::on_port(first.addr().addrs[0].port());
  // The v4 wildcard on a port a v4 loopback socket holds is refused.
  BindOptions custom = options({"kiv-core/net/0"});
  custom.relay = RelayChoice::custom(std::make_shared<RelayMap>());
  auto ex = rt_->executor();
  for (const auto& o : {taken, custom}) {
    auto r = run<std::expected<Endpoint, EndpointError>>([=]() { return bind_endpoint(ex, o); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("endpoint bind failed: ")) << r.error().to_string();
  }
}

// b offers one protocol, so the first dial finds none in common and fails. The second dial reuses
// both endpoints, which shows that a failed dial leaves them usable.
TEST_F(QuicTest, UnknownAlpnIsAConnectFailureAndRemoteAddrCarriesTheId) {
  Endpoint a = bind(), b = bind({"kiv-core/net/0"});
  auto r = run<std::expected<Connection, EndpointError>>([&]() { return connect_endpoint(a, b.addr(), "kiv-core/x/0"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("connect failed: ")) << r.error().to_string();
  auto ok = run<std::expected<Connection, EndpointError>>([&]() { return connect_endpoint(a, b.addr(), "kiv-core/net/0"); });
  ASSERT_TRUE(ok.has_value());
  auto remote = remote_endpoint_addr(*ok);
  EXPECT_EQ(remote.id, b.id());
  ASSERT_EQ(remote.addrs.size(), 1u);
  EXPECT_EQ(remote.addrs[0], b.addr().addrs[0]);
}

TEST_F(QuicTest, AcceptAllTakesABurstOfWaitingConnectionsInOneVisit) {
  // Handshakes that complete while nobody accepts wait together; one accept_all takes every one of them, so an
  // acceptor keeps up with a burst however many complete between its visits.
  constexpr size_t kBurst = 20;
  Endpoint b = bind();
  std::vector<Endpoint> dialers;
  std::set<EndpointId> ids;
  // Each connection comes from an endpoint of its own, so the remote ids can tell the accepted
  // connections apart.
  for (size_t i = 0; i < kBurst; ++i) {
    dialers.push_back(bind());
    ids.insert(dialers.back().id());
  }
  // Each dial resolves once b confirmed its handshake, after b queued the connection for accept.
  auto dialed = run<std::vector<Connection>>([&]() -> Task<std::vector<Connection>> {
    std::vector<Connection> conns;
    for (auto& d : dialers) {
      auto c = co_await d.connect(b.addr(), "kiv-core/net/0");
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
      if (c) conns.push_back(*c);
    }
    co_return conns;
  });
  // Checked before accepting, because accept_all waits when no connection is queued.
  ASSERT_EQ(dialed.size(), kBurst);
  auto waiting = run<std::vector<Incoming>>([&]() { return b.accept_all(); });
  std::set<EndpointId> accepted;
  for (const auto& inc : waiting) accepted.insert(inc.remote_id());
  // The count and the set catch different mistakes: one connection returned twice in place of
  // another would still give 20 entries but leave an id out.
  EXPECT_EQ(waiting.size(), kBurst);
  EXPECT_EQ(accepted, ids);
  // The next waits for a new one; a closed endpoint has none.
  b.close();
  EXPECT_TRUE(run<std::vector<Incoming>>([&]() { return b.accept_all(); }).empty());
}

TEST(EndpointAddrJson, RoundTripsAndRefusesBadInput) {
  EndpointAddr a{EndpointId{}, {*parse_socket_addr("127.0.0.1:40001"), *parse_socket_addr("[::1]:40002")}};
  // One nonzero byte at the front shows the byte order in the text: "ab" comes first, then 62
  // zeros for the other 31 bytes.
  a.id.bytes[0] = 0xab;
  auto text = json::write_compact(endpoint_addr_to_json(a));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"id\":\"ab" + std::string(62, '0') + "\",\"addrs\":[\"127.0.0.1:40001\",\"[::1]:40002\"]}");
  auto back = endpoint_addr_from_json(*json::parse(*text));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text must be valid JSON, since the parse result is dereferenced unchecked. The last one
  // has an id of full length, so its error can only come from the address, which lacks a port.
  const Case bad[] = {
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":"zz","addrs":[]})", "invalid endpoint id: zz"},
      {R"({"id":"0000000000000000000000000000000000000000000000000000000000000000","addrs":["1.2.3.4"]})",
       "invalid transport address: 1.2.3.4"},
  };
  for (const auto& c : bad) {
    auto r = endpoint_addr_from_json(*json::parse(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace kiv::quic::testing
