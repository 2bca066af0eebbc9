// Our QUIC against an independent implementation: kiv-quinn-peer (quinn and rustls) dialing our endpoint and
// kiv-test-node, and dialed by our endpoint, on loopback. Each case runs both ways where it applies.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "interop/quinn_peer.hpp"
#include "kiv/base/env.hpp"
#include "kiv/crypto/ed25519.hpp"
#include "kiv/quic/testing/access.hpp"
#include "support/node_process.hpp"
#include "support/quic_fixture.hpp"
#include "support/rebinding_udp_relay.hpp"
#include "support/temp_dir.hpp"

namespace kiv::interop {
namespace {

namespace fs = std::filesystem;
using quic::ErrorKind;
using quic::EndpointAddr;

constexpr const char* kAlpn = "kiv-core/net/0";

class QuinnInterop : public quic::testing::QuicTest {
 protected:
  void TearDown() override {
    for (auto& ep : served_) ep.close();
    served_.clear();
    for (auto& ep : dialers_) ep.close();
    dialers_.clear();
    QuicTest::TearDown();
  }

  // Our endpoint, serving the peer protocol; `log` says what it accepted and how those connections ended.
  Endpoint serving(quic::TransportConfig transport = {}) {
    Endpoint ep = bind({kAlpn, "kiv-core/pair/0"}, transport);
    if (ep) {
      served_.push_back(ep);
      runtime::spawn(rt_->executor(), serve(ep, log_), "interop serve");
    }
    return ep;
  }

  // A quinn server on loopback; false (with a failure) when it did not come up.
  bool start_quinn(QuinnServer& server, std::vector<std::string> extra = {}) {
    bool ok = server.start(quinn_seed_, std::move(extra));
    EXPECT_TRUE(ok) << server.process.text();
    return ok;
  }

  // A connection of a fresh endpoint of ours to `quinn`, started with `extra`; empty when either failed.
  Connection dialed_quinn(QuinnServer& quinn, std::vector<std::string> extra = {}) {
    if (!start_quinn(quinn, std::move(extra))) return {};
    dialers_.push_back(bind());
    auto c = dial(dialers_.back(), quinn.addr);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message) << "\n" << quinn.process.text();
    return c ? *c : Connection{};
  }

  quic::Result<Connection> dial(Endpoint& from, const EndpointAddr& to) {
    return run<quic::Result<Connection>>([&]() { return from.connect(to, kAlpn); }, 60s);
  }

  std::string in_runtime(std::function<Task<std::string>()> f, std::chrono::milliseconds limit = 120s) {
    return run<std::string>(std::move(f), limit);
  }

  static EndpointAddr v4(const Endpoint& ep) { return testing_support::v4_only(ep.addr()); }

  quic::Seed quinn_seed_ = crypto::random_array<32>();
  std::shared_ptr<ServeLog> log_ = std::make_shared<ServeLog>();
  std::vector<Endpoint> served_;
  std::vector<Endpoint> dialers_;
};

std::string quinn_id(const quic::Seed& seed) {
  return quic::EndpointId{crypto::ed25519_public_from_seed(seed)}.to_hex();
}

// ---- authentication ----

TEST_F(QuinnInterop, KivDialsQuinnAndBothLearnTheOthersKey) {
  QuinnServer quinn;
  ASSERT_TRUE(start_quinn(quinn));
  Endpoint ep = bind();
  auto c = dial(ep, quinn.addr);
  ASSERT_TRUE(c.has_value()) << c.error().message << "\n" << quinn.process.text();
  EXPECT_EQ(c->remote_id(), quinn.addr.id);
  EXPECT_EQ(c->alpn(), kAlpn);
  EXPECT_TRUE(quinn.process.wait_line(fmt::format("ACCEPTED {} {}", ep.id().to_hex(), kAlpn)))
      << quinn.process.text();
}

TEST_F(QuinnInterop, QuinnDialsKivAndBothLearnTheOthersKey) {
  Endpoint ep = serving();
  // One stream: a connection closed the moment it is up may end before it is offered to accept().
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"streams", "1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(fmt::format("CONNECTED {} {}", ep.id().to_hex(), kAlpn))) << r.out;
  ASSERT_TRUE(log_->wait_accepted(1));
  std::lock_guard lock(log_->mu);
  EXPECT_EQ(log_->accepted[0].to_hex(), quinn_id(quinn_seed_));
}

TEST_F(QuinnInterop, KivRefusesAQuinnServerOfAnotherKey) {
  QuinnServer quinn;
  ASSERT_TRUE(start_quinn(quinn));
  Endpoint ep = bind();
  EndpointAddr wrong = quinn.addr;
  wrong.id.bytes = crypto::ed25519_public_from_seed(crypto::random_array<32>());
  auto c = dial(ep, wrong);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, ErrorKind::Connect) << c.error().message;
  EXPECT_TRUE(quinn.process.wait_line("REFUSED ")) << quinn.process.text();
}

TEST_F(QuinnInterop, QuinnRefusesAKivServerOfAnotherKey) {
  Endpoint ep = serving();
  EndpointAddr wrong = v4(ep);
  wrong.id.bytes = crypto::ed25519_public_from_seed(crypto::random_array<32>());
  auto r = run_quinn_client(quinn_seed_, wrong, {"handshake"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.has("peer key does not match the dialed id")) << r.out;
  EXPECT_EQ(log_->accepted_count(), 0u);
}

// A handshake signed by a key other than the certificate's: the certificate names the dialed key (or a key
// the acceptor would take), but its holder did not sign.
TEST_F(QuinnInterop, KivRefusesAQuinnServerWhoseHandshakeKeyIsNotItsCertificates) {
  QuinnServer quinn;
  ASSERT_TRUE(start_quinn(quinn, {"--handshake-key", hex_of(crypto::random_array<32>())}));
  Endpoint ep = bind();
  auto c = dial(ep, quinn.addr);
  ASSERT_FALSE(c.has_value()) << "dialed a server that did not sign with its certificate's key";
  EXPECT_EQ(c.error().kind, ErrorKind::Connect) << c.error().message;
}

TEST_F(QuinnInterop, KivRefusesAQuinnClientWhoseHandshakeKeyIsNotItsCertificates) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"--handshake-key", hex_of(crypto::random_array<32>()), "wait-close"},
                            60s);
  // quinn's handshake is done before ours refuses its certificate; the refusal then closes it.
  EXPECT_EQ(r.status, r.has("CONNECTED ") ? 0 : 1) << r.out;
  EXPECT_FALSE(r.has("CLOSED app")) << r.out;
  // A second, honest client is the one accepted first.
  auto ok = run_quinn_client(crypto::random_array<32>(), v4(ep), {"streams", "1"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  ASSERT_TRUE(log_->wait_accepted(1));
  std::lock_guard lock(log_->mu);
  EXPECT_NE(log_->accepted[0].to_hex(), quinn_id(quinn_seed_));
}

// ---- streams and transfers ----

TEST_F(QuinnInterop, KivOpensAThousandSequentialStreamsToQuinn) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn);
  ASSERT_TRUE(conn);
  auto err = in_runtime([conn]() -> Task<std::string> {
    for (int i = 0; i < 1000; ++i) {
      auto e = co_await echo_once(conn, fmt::format("stream {} of 1000", i));
      if (!e.empty()) co_return fmt::format("stream {}: {}", i, e);
    }
    co_return "";
  });
  EXPECT_EQ(err, "") << quinn.process.text();
}

TEST_F(QuinnInterop, QuinnOpensAThousandSequentialStreamsToKiv) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"streams", "1000"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("STREAMS 1000")) << r.out;
}

constexpr size_t k100MiB = 100u << 20;

TEST_F(QuinnInterop, KivSends100MiBToQuinnHashChecked) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn);
  ASSERT_TRUE(conn);
  EXPECT_EQ(in_runtime([conn]() { return send_checked(conn, k100MiB); }), "") << quinn.process.text();
}

TEST_F(QuinnInterop, KivReceives100MiBFromQuinnHashChecked) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn);
  ASSERT_TRUE(conn);
  EXPECT_EQ(in_runtime([conn]() { return receive_checked(conn, k100MiB); }), "") << quinn.process.text();
}

TEST_F(QuinnInterop, QuinnSends100MiBToKivHashChecked) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"send", std::to_string(k100MiB)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(fmt::format("SENT {} match", k100MiB))) << r.out;
}

TEST_F(QuinnInterop, QuinnReceives100MiBFromKivHashChecked) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"recv", std::to_string(k100MiB)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(fmt::format("RECEIVED {} match", k100MiB))) << r.out;
}

// ---- application close codes, each side closing and each side asked to ----

TEST_F(QuinnInterop, QuinnSeesTheCodeKivClosesWith) {
  QuinnServer quinn;
  ASSERT_TRUE(start_quinn(quinn));
  Endpoint ep = bind();
  auto c = dial(ep, quinn.addr);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  c->close(4242, "kiv closes");
  EXPECT_TRUE(quinn.process.wait_line("CLOSED app 4242 kiv closes")) << quinn.process.text();
}

TEST_F(QuinnInterop, KivSeesTheCodeQuinnClosesWith) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"close", "4343"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto why = log_->wait_close();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->kind, ErrorKind::ApplicationClose) << why->message;
  EXPECT_EQ(why->code, 4343u);
  EXPECT_EQ(why->reason, "quinn closes");
}

TEST_F(QuinnInterop, KivSeesTheCodeItAskedAQuinnServerToCloseWith) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn);
  ASSERT_TRUE(conn);
  auto why = run<QuicError>([conn]() mutable -> Task<QuicError> {
    co_await ask_close(conn, 4444);
    co_return co_await conn.closed();
  });
  EXPECT_EQ(why.kind, ErrorKind::ApplicationClose) << why.message;
  EXPECT_EQ(why.code, 4444u);
  EXPECT_EQ(why.reason, "closed on request");
}

TEST_F(QuinnInterop, QuinnSeesTheCodeItAskedKivToCloseWith) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"ask-close", "4545"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("CLOSED app 4545 closed on request")) << r.out;
}

// ---- key updates (quinn starts them; we answer) ----

TEST_F(QuinnInterop, FiveKeyUpdatesWhileQuinnSends) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"--key-updates", "5", "send", std::to_string(24u << 20)});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(fmt::format("SENT {} match 5", 24u << 20))) << r.out;
}

TEST_F(QuinnInterop, FiveKeyUpdatesWhileKivSends) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn, {"--key-updates", "5"});
  ASSERT_TRUE(conn);
  // The server updates once every 8 MiB it takes in.
  EXPECT_EQ(in_runtime([conn]() { return send_checked(conn, 48u << 20); }), "") << quinn.process.text();
  EXPECT_TRUE(quinn.process.wait_line("KEY_UPDATES 5")) << quinn.process.text();
}

// ---- idle timeout (the peer's shorter one governs both) ----

TEST_F(QuinnInterop, IdleTimeoutOfAQuinnClientEndsBothSides) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"--idle-ms", "1000", "wait-close"}, 60s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("CLOSED timeout")) << r.out;
  auto why = log_->wait_close();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->kind, ErrorKind::TimedOut) << why->message;
}

TEST_F(QuinnInterop, IdleTimeoutOfAQuinnServerEndsBothSides) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn, {"--idle-ms", "1000"});
  ASSERT_TRUE(conn);
  auto why = run<QuicError>([conn]() mutable { return conn.closed(); }, 60s);
  EXPECT_EQ(why.kind, ErrorKind::TimedOut) << why.message;
  EXPECT_TRUE(quinn.process.wait_line("CLOSED timeout")) << quinn.process.text();
}

// ---- stateless reset from a restarted peer ----

TEST_F(QuinnInterop, KivTakesTheStatelessResetOfARestartedQuinnServer) {
  std::string reset_seed = hex_of(crypto::random_array<32>());
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn, {"--reset-seed", reset_seed});
  ASSERT_TRUE(conn);
  ASSERT_EQ(in_runtime([conn]() { return echo_once(conn, "before"); }), "");
  quinn.process.kill();
  QuinnServer again;
  ASSERT_TRUE(start_quinn(again, {"--reset-seed", reset_seed, "--listen", quic::socket_addr_text(quinn.addr.addrs[0])}));
  auto why = run<QuicError>([conn]() mutable -> Task<QuicError> {
    co_await echo_once(conn, "after the restart");
    co_return co_await conn.closed();
  }, 60s);
  EXPECT_EQ(why.kind, ErrorKind::Reset) << why.message;
}

// The node's reset secret follows from its key, so the node restarted on its home and port resets what the
// old process had.
class QuinnAndNode : public QuinnInterop {
 protected:
  void SetUp() override {
    QuinnInterop::SetUp();
    tmp_.private_subdir("run");
  }
  void TearDown() override {
    node_.reset();
    QuinnInterop::TearDown();
  }

  // Starts (or restarts) the node on `port` (0: a free one); its address for a dial.
  std::optional<EndpointAddr> start_node(uint16_t port = 0) {
    if (port == 0) port = free_udp_port();
    node_ = std::make_unique<testing_support::NodeProcess>();
    testing_support::NodeProcess::Options o{KIV_TEST_NODE_BIN, dir_ / "home", dir_ / "run", "interop", false, port};
    if (!node_->start(o)) {
      ADD_FAILURE() << node_->error();
      return std::nullopt;
    }
    auto id = quic::EndpointId::from_hex(node_->node_id());
    if (!id) return std::nullopt;
    return EndpointAddr{*id, {quic::SocketAddr(asio::ip::make_address("127.0.0.1"), port)}};
  }

  static uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
  }

  testing_support::TempDir tmp_{"kiv-interop"};
  const fs::path dir_ = tmp_.path();
  std::unique_ptr<testing_support::NodeProcess> node_;
};

TEST_F(QuinnAndNode, QuinnDialsTheNodeByItsKeyAndAnotherKeyIsRefused) {
  auto addr = start_node();
  ASSERT_TRUE(addr);
  auto r = run_quinn_client(quinn_seed_, *addr, {"handshake"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("CONNECTED " + addr->id.to_hex())) << r.out;
  EndpointAddr wrong = *addr;
  wrong.id.bytes = crypto::ed25519_public_from_seed(crypto::random_array<32>());
  auto w = run_quinn_client(quinn_seed_, wrong, {"handshake"});
  EXPECT_EQ(w.status, 1) << w.out;
  EXPECT_TRUE(w.has("peer key does not match the dialed id")) << w.out;
}

TEST_F(QuinnAndNode, QuinnTakesTheStatelessResetOfARestartedNode) {
  auto addr = start_node();
  ASSERT_TRUE(addr);
  QuinnProcess client;
  ASSERT_TRUE(client.start({"client", "--seed", hex_of(quinn_seed_), "--connect",
                            quic::socket_addr_text(addr->addrs[0]), "--peer-id", addr->id.to_hex(), "reset-wait"}));
  ASSERT_TRUE(client.wait_line("CONNECTED ")) << client.text();
  node_->kill();
  ASSERT_TRUE(start_node(addr->addrs[0].port()));
  client.say("go");
  auto closed = client.wait_line("CLOSED ");
  ASSERT_TRUE(closed) << client.text();
  EXPECT_EQ(*closed, "CLOSED reset 0 -") << client.text();
}

// ---- Retry ----

TEST_F(QuinnInterop, KivFollowsAQuinnServersRetry) {
  QuinnServer quinn;
  Connection conn = dialed_quinn(quinn, {"--retry"});
  ASSERT_TRUE(conn);
  EXPECT_EQ(in_runtime([conn]() { return echo_once(conn, "after a retry"); }), "") << quinn.process.text();
}

// ---- a peer's new address in mid-transfer (quinn rebinds its socket to a new port) ----

TEST_F(QuinnInterop, KivFollowsAQuinnClientRebindingWhileItSends) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"--rebind-at", std::to_string(8u << 20), "send",
                                                  std::to_string(32u << 20)}, 60s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("REBOUND ")) << r.out;
  EXPECT_TRUE(r.has(fmt::format("SENT {} match", 32u << 20))) << r.out;
}

TEST_F(QuinnInterop, KivFollowsAQuinnClientRebindingWhileItReceives) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"--rebind-at", std::to_string(8u << 20), "recv",
                                                  std::to_string(32u << 20)}, 60s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has("REBOUND ")) << r.out;
  EXPECT_TRUE(r.has(fmt::format("RECEIVED {} match", 32u << 20))) << r.out;
}

// A NAT that rebinds again and again while the client has something to say: quinn's client moves to a fresh
// port, then opens a stream of data to our sink and waits for all of it to be acknowledged (5 s at most),
// every time. Our endpoint follows each move; ngtcp2 must never be brought to an assertion on the way.
TEST_F(QuinnInterop, KivFollowsAQuinnClientMovingItsPortAgainAndAgainWithDataAfterEachMove) {
  struct Case {
    int moves;
    int apart_ms;
    size_t bytes;
  };
  const Case cases[] = {{20, 500, 1024}, {40, 200, 1024}, {20, 500, 1u << 20}, {40, 200, 1u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} moves {} ms apart, {} bytes after each", c.moves, c.apart_ms, c.bytes));
    Endpoint ep = serving();
    ASSERT_TRUE(ep);
    auto r = run_quinn_client(quinn_seed_, v4(ep),
                              {"moves", std::to_string(c.moves), std::to_string(c.apart_ms), std::to_string(c.bytes)},
                              120s);
    EXPECT_EQ(r.status, 0) << r.out;
    const auto at = r.out.find(fmt::format("MOVES {} slowest", c.moves));
    ASSERT_NE(at, std::string::npos) << r.out;
    RecordProperty(fmt::format("moves_{}_apart_{}_bytes_{}", c.moves, c.apart_ms, c.bytes),
                   r.out.substr(at, r.out.find('\n', at) - at));
    // The endpoint still takes a newcomer.
    auto ok = run_quinn_client(quinn_seed_, v4(ep), {"streams", "1"});
    EXPECT_EQ(ok.status, 0) << ok.out;
  }
}

// The same against a node: every stream acknowledged within 5 s after each move, and the node still up.
TEST_F(QuinnAndNode, TheNodeFollowsAQuinnClientMovingItsPortAgainAndAgainWithDataAfterEachMove) {
  auto addr = start_node();
  ASSERT_TRUE(addr);
  const auto to = testing_support::v4_only(*addr);
  for (const auto& [moves, apart, bytes] : {std::tuple{20, 500, 1024u}, std::tuple{40, 200, 1u << 20}}) {
    SCOPED_TRACE(fmt::format("{} moves {} ms apart, {} bytes after each", moves, apart, bytes));
    auto r = run_quinn_client(
        quinn_seed_, to,
        {"moves", std::to_string(moves), std::to_string(apart), std::to_string(bytes), "acked"}, 120s);
    EXPECT_EQ(r.status, 0) << r.out << node_->stderr_text();
    const auto at = r.out.find(fmt::format("MOVES {} slowest", moves));
    ASSERT_NE(at, std::string::npos) << r.out << node_->stderr_text();
    RecordProperty(fmt::format("moves_{}_apart_{}_bytes_{}", moves, apart, bytes),
                   r.out.substr(at, r.out.find('\n', at) - at));
  }
  auto ok = run_quinn_client(quinn_seed_, to, {"--idle-ms", "10000", "handshake"});
  EXPECT_EQ(ok.status, 0) << ok.out << node_->stderr_text();
}

// ---- what QUIC v1 does not allow, refused before it reaches a connection; the node carries on ----

// A ClientHello without ALPN: closed with no_application_protocol (0x178 = 376) in the handshake.
TEST_F(QuinnInterop, AClientHelloWithoutAlpnIsRefused) {
  Endpoint ep = serving();
  auto r = run_quinn_client(quinn_seed_, v4(ep), {"--no-alpn", "handshake"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.has("transport 376")) << r.out;
  EXPECT_EQ(log_->accepted_count(), 0u);
  auto ok = run_quinn_client(quinn_seed_, v4(ep), {"--idle-ms", "10000", "handshake"});
  EXPECT_EQ(ok.status, 0) << ok.out;
}

TEST_F(QuinnAndNode, TheNodeRefusesAClientHelloWithoutAlpnAndCarriesOn) {
  auto addr = start_node();
  ASSERT_TRUE(addr);
  auto r = run_quinn_client(quinn_seed_, *addr, {"--no-alpn", "handshake"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.has("transport 376")) << r.out;
  auto ok = run_quinn_client(quinn_seed_, *addr, {"--idle-ms", "10000", "handshake"});
  EXPECT_EQ(ok.status, 0) << ok.out << node_->stderr_text();
}

// A draft-29 Initial (its ClientHello carries the transport parameters under the draft codepoint): Version
// Negotiation listing version 1, which quinn, offered no version it asked for, reports as a mismatch.
TEST_F(QuinnAndNode, TheNodeAnswersADraftVersionWithVersionNegotiationAndCarriesOn) {
  auto addr = start_node();
  ASSERT_TRUE(addr);
  for (int i = 0; i < 2; ++i) {
    auto r = run_quinn_client(quinn_seed_, *addr, {"--idle-ms", "5000", "--version", "ff00001d", "handshake"}, 60s);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has("FAILED handshake: version")) << r.out;
  }
  auto ok = run_quinn_client(quinn_seed_, *addr, {"--idle-ms", "10000", "handshake"});
  EXPECT_EQ(ok.status, 0) << ok.out << node_->stderr_text();
}

// ---- new connection ids across rebindings ----
// quinn 0.9 changes the id it sends to only as a server, when its client's address changes ("to break
// linkability"): its client keeps its id across Endpoint::rebind, and has no call to change it. So here quinn's
// server moves to a new id of ours as our client rebinds (a NAT of the test's in between), retiring the one
// before, and our side hands out fresh ones; a client changing port and id together is RebindingTest's.

// The connection ids our endpoint `ep` has handed out and not yet seen retired.
Task<std::vector<quic::detail::Cid>> ids_of(Endpoint ep) {
  auto* impl = quic::detail::TestAccess::impl(ep);
  co_return co_await runtime::run_on(impl->strand, [](quic::detail::EndpointImpl* impl) -> Task<std::vector<quic::detail::Cid>> {
    std::vector<quic::detail::Cid> ids;
    for (const auto& [cid, conn] : impl->cids) ids.push_back(cid);
    co_return ids;
  }(impl));
}

// What quinn's echo of `body` brought back, or the error.
Task<std::string> echoed(Connection conn, std::string body) {
  auto s = co_await conn.open_stream();
  if (!s) co_return "open: " + s.error().message;
  std::vector<uint8_t> out(body.size() + 1, 'E');
  std::copy(body.begin(), body.end(), out.begin() + 1);
  if (auto w = co_await s->write_all(out); !w) co_return "write: " + w.error().message;
  if (auto f = co_await s->finish(); !f) co_return "finish: " + f.error().message;
  auto back = co_await s->read_to_end(1 << 16);
  if (!back) co_return "read: " + back.error().message;
  co_return std::string(back->begin(), back->end());
}

TEST_F(QuinnInterop, AQuinnServerMovingToNewIdsOfOursAcross200RebindingsKeepsTheConnection) {
  constexpr int kRebinds = 200;
  QuinnServer quinn;
  ASSERT_TRUE(start_quinn(quinn));
  testing_support::RebindingUdpRelay nat(quinn.addr.addrs.at(0).port());
  ASSERT_NE(nat.port(), 0);
  Endpoint ep = bind();
  dialers_.push_back(ep);
  auto c = dial(ep, EndpointAddr{quinn.addr.id, {quic::SocketAddr(asio::ip::address_v4::loopback(), nat.port())}});
  ASSERT_TRUE(c.has_value()) << c.error().message << "\n" << quinn.process.text();
  Connection conn = *c;
  auto echo = [&](const std::string& body) { return in_runtime([conn, body]() { return echoed(conn, body); }, 30s); };
  std::vector<quic::detail::Cid> seen;
  auto note_ids = [&] {
    for (const auto& id : run<std::vector<quic::detail::Cid>>([&] { return ids_of(ep); })) {
      if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
    }
  };
  note_ids();
  const size_t first_ids = seen.size();
  for (int i = 1; i <= kRebinds; ++i) {
    ASSERT_TRUE(nat.rebind()) << "the relay found no fresh port";
    // The old port is dead: the echo comes back only once quinn follows to the new one.
    const std::string body = fmt::format("after rebinding {}", i);
    ASSERT_EQ(echo(body), body) << "rebinding " << i << "\n" << quinn.process.text();
    note_ids();
  }
  EXPECT_EQ(echo("after the last rebinding"), "after the last rebinding") << quinn.process.text();
  EXPECT_EQ(nat.rebinds(), static_cast<size_t>(kRebinds));
  // quinn moves only to an id of ours it holds unused, and we hand out the next one once it retired one: at a
  // rebinding that comes sooner it keeps its id. It moved at a good part of them (78 to 110 of 200 in runs on a
  // busy machine), each time retiring an id that our endpoint replaced.
  EXPECT_GE(seen.size() - first_ids, static_cast<size_t>(kRebinds / 10)) << "quinn hardly ever moved to a new id";
}

}  // namespace
}  // namespace kiv::interop
