// A connection whose client sits behind a NAT (a relay of the test's): a rebinding in mid-transfer moves the
// client to a new source port, and the connection follows it once the new address answers; a packet from an
// address that cannot answer (a copy racing ahead of the genuine one, or a forgery) moves nothing; a NAT that
// rebinds again and again with data flowing is followed each time; a client that moves to a new connection id
// of the server's as the NAT rebinds, time after time, is at worst closed.
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "kiv/quic/testing/access.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"
#include "support/rebinding_udp_relay.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;
using testing_support::run_within;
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

// What a client's move to a fresh connection id came to: ngtcp2's answer, or the error that had closed the
// connection before it.
struct IdMove {
  int rv = 0;
  std::optional<QuicError> closed;
};

// The one connection of `client` moves to an unused connection id of its server, as a client migrating to a
// new local address does (ngtcp2 lets a client change ids no other way): the socket's local address in the
// connection's path takes `alias_port`, and the socket itself stays. The server announced that its peers are
// not to migrate; this client does anyway, as a peer may, and as a NAT rebinding at the moment a client changes
// ids looks the same to the server.
Task<IdMove> move_to_new_id(Endpoint client, uint16_t alias_port) {
  auto* impl = detail::TestAccess::impl(client);
  co_return co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl, uint16_t port) -> Task<IdMove> {
    if (impl->conns.size() != 1) co_return IdMove{-1, detail::quic_error(ErrorKind::Connect, "no single connection")};
    auto c = *impl->conns.begin();
    if (c->close_error || !c->conn) co_return IdMove{0, c->close_error};
    const ngtcp2_path* now = ngtcp2_conn_get_path(c->conn);
    detail::Socket* sock = nullptr;
    for (auto& s : impl->sockets) {
      if (s->local_len == now->local.addrlen && std::memcmp(&s->local, now->local.addr, s->local_len) == 0) {
        sock = s.get();
      }
    }
    if (!sock || sock->local.ss_family != AF_INET)
      co_return IdMove{-1, detail::quic_error(ErrorKind::Connect, "no socket")};
    sockaddr_storage remote{};
    std::memcpy(&remote, now->remote.addr, now->remote.addrlen);
    const auto remote_len = now->remote.addrlen;
    const_cast<ngtcp2_transport_params*>(ngtcp2_conn_get_remote_transport_params(c->conn))->disable_active_migration =
        0;
    const uint16_t before = reinterpret_cast<sockaddr_in*>(&sock->local)->sin_port;
    reinterpret_cast<sockaddr_in*>(&sock->local)->sin_port = htons(port);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&sock->local), sock->local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remote_len}};
    const int rv = ngtcp2_conn_initiate_immediate_migration(c->conn, &path, detail::now_ts());
    if (rv != 0) reinterpret_cast<sockaddr_in*>(&sock->local)->sin_port = before;
    c->schedule_write();
    co_return IdMove{rv, std::nullopt};
  }(impl, alias_port));
}

// Why the one connection of `client` closed; nullopt while it is up.
Task<std::optional<QuicError>> close_of(Endpoint client) {
  auto* impl = detail::TestAccess::impl(client);
  co_return co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl) -> Task<std::optional<QuicError>> {
    if (impl->conns.empty()) co_return detail::quic_error(ErrorKind::Connect, "the connection is gone");
    co_return (*impl->conns.begin())->close_error;
  }(impl));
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
  Result<size_t> transfer(
      BehindNat& n, bool client_sends, std::function<void()> midway, const std::function<void()>& watch = [] {}) {
    Connection from = client_sends ? n.client : n.server;
    Connection to = client_sends ? n.server : n.client;
    auto ex = rt_->executor();
    auto reader = std::make_shared<std::optional<Result<size_t>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(
        ex,
        [](Connection from, Connection to, std::function<void()> midway,
           std::shared_ptr<std::optional<Result<size_t>>> out, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
          auto s = co_await from.open_stream();
          if (s) {
            runtime::spawn(
                co_await asio::this_coro::executor,
                [](Stream s) -> Task<void> {
                  EXPECT_TRUE(co_await write_pattern(s, 3)) << "the sender's stream failed";
                }(*s),
                "sender");
            auto in = co_await to.accept_stream();
            if (in) *out = co_await read_checked(*in, 3, std::move(midway));
            else *out = std::unexpected(in.error());
          } else {
            *out = std::unexpected(s.error());
          }
          *done = true;
        }(from, to, std::move(midway), reader, done),
        "reader");
    EXPECT_TRUE(eventually(
        [&] {
          watch();
          return done->load();
        },
        60s))
        << "the transfer did not end";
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

// A NAT that rebinds again and again, the client sending a stream after every move: each stream reaches the
// server within 5 s (so the server followed the move: the old port is dead), and nothing of it brings ngtcp2 to
// an assertion (the process would end). Moves come soon after the one before, while the server may still be
// validating it; in some cases the client then goes back to the port before once its stream has arrived
// (while the server may be checking that old address), and sends again from there.
TEST_F(RebindingTest, AClientWhosePortMovesAgainAndAgainWithDataAfterEachMoveIsFollowedEachTime) {
  enum class Back { Never, AfterItsStream };
  struct Case {
    int moves;
    std::chrono::milliseconds apart;
    size_t bytes;
    Back back = Back::Never;
  };
  const Case cases[] = {{20, 100ms, 1024},
                        {40, 20ms, 1024},
                        {20, 100ms, 1u << 20},
                        {20, 0ms, 64u << 10},
                        {10, 50ms, 1024, Back::AfterItsStream},
                        {10, 0ms, 64u << 10, Back::AfterItsStream}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} moves {} ms apart, {} bytes after each, back: {}", c.moves, c.apart.count(),
                             c.bytes, static_cast<int>(c.back)));
    auto n = behind_nat();
    ASSERT_TRUE(n->client && n->server);
    const auto body = pattern(c.bytes, 5);
    // One stream of `body` from the client, read whole by the server within 5 s; "" when it was.
    auto stream_arrives = [&] {
      auto got = run_within<std::string>(
          *rt_,
          [&]() -> Task<std::string> {
            auto s = co_await n->client.open_stream();
            if (!s) co_return "open: " + s.error().message;
            if (auto w = co_await s->write_all(body); !w) co_return "write: " + w.error().message;
            if (auto f = co_await s->finish(); !f) co_return "finish: " + f.error().message;
            auto in = co_await n->server.accept_stream();
            if (!in) co_return "accept: " + in.error().message;
            auto data = co_await in->read_to_end(c.bytes + 1);
            if (!data) co_return "read: " + data.error().message;
            co_return *data == body ? "" : fmt::format("{} bytes, not what was sent", data->size());
          },
          5s);
      return got ? *got
                 : fmt::format("not there within 5 s; the server sent {} datagram(s) to dead ports",
                               n->relay->to_dead_port());
    };
    for (int i = 1; i <= c.moves; ++i) {
      std::this_thread::sleep_for(c.apart);
      ASSERT_TRUE(n->relay->rebind()) << "the relay found no fresh port";
      ASSERT_EQ(stream_arrives(), "") << "move " << i;
      if (c.back == Back::AfterItsStream) {
        ASSERT_TRUE(n->relay->move_back());
        ASSERT_EQ(stream_arrives(), "") << "move " << i << ", back";
      }
    }
    // Back at a port the server may still be checking, its last stream can arrive before ngtcp2 has settled on
    // that path, and with no more traffic it need not settle; the streams that arrived are what counts there.
    if (c.back == Back::Never) {
      EXPECT_TRUE(eventually([&] { return n->server.remote_address() == loopback_port(n->relay->source_port()); }))
          << "the server reports " << socket_addr_text(n->server.remote_address()) << ", the client is at port "
          << n->relay->source_port();
    }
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
    auto got = transfer(
        *n, true, [relay = n->relay, kind = c.kind] { relay->spoof(kind, 4); },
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

namespace kiv::quic::testing {
namespace {

// Each time the NAT rebinds, the client takes a new connection id of the server's: the server sees a new port
// and a new id together, up to 60 times over, each soon after it followed the one before (if it did). ngtcp2
// 0.12, following such a move while it still validates a rebinding with the connection's own id, retires an id
// it still counts, and closes the connection with CONNECTION_ID_LIMIT_ERROR at the client's next new id: that
// close is allowed (the README says so), and it is all that happens: no assertion, the endpoint carries on and
// takes a new connection of the same client. Reading such datagrams as from the old address instead kept the
// connection up, but brought ngtcp2 to an assertion for the common case (a port moving with data flowing). The
// moves stop once 20 s have gone.
TEST_F(RebindingTest, AClientThatChangesItsIdAtEveryRebindingIsClosedAtWorst) {
  constexpr int kMoves = 60;
  constexpr uint64_t kConnectionIdLimitError = 0x9;
  const auto budget_end = std::chrono::steady_clock::now() + 20s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
  };
  auto n = behind_nat();
  ASSERT_TRUE(n->client && n->server);
  // A server follows a peer that sends: while it waits, the client writes a byte now and then on a stream of
  // its own, as a peer with something to say would.
  auto said = run<Result<Stream>>([&] { return n->client.open_stream(); });
  ASSERT_TRUE(said.has_value()) << said.error().message;
  auto say_a_byte = [s = *said] {
    return [](Stream s) -> Task<bool> {
      static const uint8_t kByte[1] = {'.'};
      co_return (co_await s.write_all(kByte)).has_value();
    }(s);
  };
  ASSERT_TRUE(run<bool>(say_a_byte));
  auto heard = run<Result<Stream>>([&] { return n->server.accept_stream(); });  // out of the echo's way
  ASSERT_TRUE(heard.has_value()) << heard.error().message;
  int polls = 0;
  std::optional<QuicError> closed;
  // Whether the server followed the client to its current port within `limit`; `closed` says why not.
  auto followed = [&](std::chrono::milliseconds limit) {
    const SocketAddr now = loopback_port(n->relay->source_port());
    return eventually(
               [&] {
                 closed = run<std::optional<QuicError>>([&] { return close_of(n->a); });
                 if (closed || n->server.remote_address() == now) return true;
                 if (++polls % 10 == 0) run<bool>(say_a_byte);
                 return false;
               },
               limit) &&
           !closed;
  };
  int moves = 0, follows = 0;
  while (moves < kMoves && left().count() > 0 && !closed) {
    ASSERT_TRUE(n->relay->rebind()) << "the relay found no fresh port";
    IdMove m;
    // The server hands out a fresh id once the client retired the one before and heard of it: while the
    // server has not followed, none may be spare.
    if (!eventually(
            [&] {
              m = run<IdMove>([&] { return move_to_new_id(n->a, static_cast<uint16_t>(20000 + moves)); });
              if (m.rv == NGTCP2_ERR_CONN_ID_BLOCKED) run<bool>(say_a_byte);
              return m.rv != NGTCP2_ERR_CONN_ID_BLOCKED;
            },
            std::max(left(), 0ms))) {
      break;
    }
    if (m.closed) {
      closed = m.closed;
      break;
    }
    ++moves;
    ASSERT_EQ(m.rv, 0) << "move " << moves << ": " << ngtcp2_strerror(m.rv);
    if (followed(200ms)) ++follows;
  }
  // The close would come with the client's next new id, a round trip after the move.
  if (!closed) followed(1s);
  RecordProperty("moves", moves);
  RecordProperty("moves_followed_within_200ms", follows);
  RecordProperty("closed", closed ? 1 : 0);
  if (closed) {
    EXPECT_EQ(closed->code, kConnectionIdLimitError)
        << "after " << moves << " moves the connection was closed otherwise: " << closed->message;
  } else {
    EXPECT_GE(moves, 2) << "the client could not move twice";
  }
  // The endpoint carries on: the same client comes back, over the same NAT, and its stream goes through.
  auto [client, server] = connect_pair_at(n->a, n->b, EndpointAddr{n->b.id(), {loopback_port(n->relay->port())}});
  ASSERT_TRUE(client && server);
  auto echo = run<Result<std::string>>([&, c = client, s = server]() mutable -> Task<Result<std::string>> {
    auto out = co_await c.open_stream();
    if (!out) co_return std::unexpected(out.error());
    static const uint8_t kText[] = {'b', 'a', 'c', 'k'};
    if (auto w = co_await out->write_all(kText); !w) co_return std::unexpected(w.error());
    if (auto f = co_await out->finish(); !f) co_return std::unexpected(f.error());
    auto in = co_await s.accept_stream();
    if (!in) co_return std::unexpected(in.error());
    auto got = co_await in->read_to_end(16);
    if (!got) co_return std::unexpected(got.error());
    co_return std::string(got->begin(), got->end());
  });
  ASSERT_TRUE(echo.has_value()) << echo.error().message;
  EXPECT_EQ(*echo, "back");
}

}  // namespace
}  // namespace kiv::quic::testing
