// A connection whose client sits behind a NAT (a relay of the test's): a rebinding in mid-transfer moves the
// client to a new source port, and the connection follows it once the new address answers; a packet from an
// address that cannot answer (a copy racing ahead of the genuine one, or a forgery) moves nothing.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "quic_fixture.hpp"
#include "support/eventually.hpp"
#include "support/rebinding_udp_relay.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;
using testing_support::RebindingUdpRelay;

constexpr size_t kSize = 48 << 20;
constexpr size_t kMidway = kSize / 4;

SocketAddr loopback_port(uint16_t port) { return SocketAddr(asio::ip::address_v4::loopback(), port); }

uint16_t v4_port(const Endpoint& ep) {
  for (const auto& a : ep.addr().addrs)
    if (a.address().is_v4()) return a.port();
  return 0;
}

// Reads the stream and checks its bytes; `midway` runs once, from the reader, as soon as kMidway bytes have
// come: so what it does to the relay happens with data in flight both ways and most of the stream to come.
Task<Result<size_t>> read_checked(Stream s, uint32_t seed, std::function<void()> midway) {
  const std::vector<uint8_t> want = pattern(kSize, seed);
  size_t got = 0;
  for (;;) {
    auto chunk = co_await s.read_chunk(65536);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (got + (*chunk)->size() > kSize || !std::equal((*chunk)->begin(), (*chunk)->end(), want.begin() + got)) {
      co_return std::unexpected(QuicError{ErrorKind::Limit, fmt::format("mismatch near offset {}", got), 0, {}});
    }
    const bool crossing = got < kMidway && got + (*chunk)->size() >= kMidway;
    got += (*chunk)->size();
    if (crossing) midway();
  }
  co_return got;
}

Task<bool> write_pattern(Stream s, uint32_t seed) {
  const auto data = pattern(kSize, seed);
  for (size_t off = 0; off < kSize; off += 65536) {
    if (!co_await s.write_all(std::span(data).subspan(off, std::min<size_t>(65536, kSize - off)))) co_return false;
  }
  co_return (co_await s.finish()).has_value();
}

// A client on endpoint a behind the relay, connected to endpoint b.
struct BehindNat {
  Endpoint a, b;
  std::shared_ptr<RebindingUdpRelay> relay;
  Connection client, server;
};

class RebindingTest : public QuicTest {
 protected:
  std::unique_ptr<BehindNat> behind_nat() {
    auto n = std::make_unique<BehindNat>();
    n->a = bind();
    n->b = bind();
    n->relay = std::make_shared<RebindingUdpRelay>(v4_port(n->b));
    EXPECT_NE(n->relay->port(), 0);
    std::tie(n->client, n->server) =
        connect_pair_at(n->a, n->b, EndpointAddr{n->b.id(), {loopback_port(n->relay->port())}});
    EXPECT_TRUE(n->client && n->server);
    if (n->server) {
      EXPECT_EQ(n->server.remote_address(), loopback_port(n->relay->first_source_port()));
    }
    return n;
  }

  // One stream of kSize bytes over `n`, from the client or from the server; `midway` runs once the reader
  // has kMidway bytes, `watch` on the test's thread while it waits for the end. The reader's outcome.
  Result<size_t> transfer(BehindNat& n, bool client_sends, std::function<void()> midway,
                          const std::function<void()>& watch = [] {}) {
    Connection from = client_sends ? n.client : n.server;
    Connection to = client_sends ? n.server : n.client;
    auto ex = rt_->executor();
    auto reader = std::make_shared<std::optional<Result<size_t>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(ex, [](Connection from, Connection to, std::function<void()> midway,
                          std::shared_ptr<std::optional<Result<size_t>>> out,
                          std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      auto s = co_await from.open_stream();
      if (s) {
        runtime::spawn(co_await asio::this_coro::executor, [](Stream s) -> Task<void> {
          EXPECT_TRUE(co_await write_pattern(s, 3)) << "the sender's stream failed";
        }(*s), "sender");
        auto in = co_await to.accept_stream();
        if (in) *out = co_await read_checked(*in, 3, std::move(midway));
        else *out = std::unexpected(in.error());
      } else {
        *out = std::unexpected(s.error());
      }
      *done = true;
    }(from, to, std::move(midway), reader, done), "reader");
    EXPECT_TRUE(eventually([&] {
      watch();
      return done->load();
    }, 60s)) << "the transfer did not end";
    if (!done->load()) return std::unexpected(QuicError{ErrorKind::Cancelled, "unfinished", 0, {}});
    return std::move(**reader);
  }
};

// Either way the data flows, the server's answers have to reach the client's new port: its acknowledgements
// of what the client sends, or the data itself.
TEST_F(RebindingTest, ATransferGoesOnAcrossTheClientsPortChange) {
  for (bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "the client sends" : "the server sends");
    auto n = behind_nat();
    ASSERT_TRUE(n->client && n->server);
    auto got = transfer(*n, client_sends, [relay = n->relay] { relay->rebind(); });
    ASSERT_TRUE(got.has_value()) << got.error().message << "; the server sent " << n->relay->to_dead_port()
                                 << " datagram(s) to the dead port";
    EXPECT_EQ(*got, kSize);
    EXPECT_TRUE(eventually([&] { return n->server.remote_address() == loopback_port(n->relay->source_port()); }))
        << "the server reports " << socket_addr_text(n->server.remote_address()) << ", the client is at port "
        << n->relay->source_port();
  }
}

TEST_F(RebindingTest, APacketFromAnAddressThatCannotAnswerMovesNothing) {
  struct Case {
    const char* what;
    RebindingUdpRelay::Spoof kind;
  };
  const Case cases[] = {
      {"a copy that races ahead of the genuine datagram", RebindingUdpRelay::Spoof::RacingCopy},
      {"a forgery with the connection's id", RebindingUdpRelay::Spoof::Forgery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto n = behind_nat();
    ASSERT_TRUE(n->client && n->server);
    const SocketAddr genuine = loopback_port(n->relay->first_source_port());
    bool moved = false;
    auto got = transfer(*n, true, [relay = n->relay, kind = c.kind] { relay->spoof(kind, 4); },
                        [&] { moved = moved || n->server.remote_address() != genuine; });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, kSize);
    EXPECT_EQ(n->relay->spoof_left(), 0u) << "the spoofed datagrams were not all sent";
    EXPECT_FALSE(moved) << "the server followed the spoofed address for a while";
    EXPECT_EQ(n->server.remote_address(), genuine);
  }
}

}  // namespace
}  // namespace kiv::quic::testing
