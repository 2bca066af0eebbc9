#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kiv/runtime/task_set.hpp"
#include "support/eventually.hpp"
#include "support/late_udp_relay.hpp"
#include "support/quic_fixture.hpp"
#include "support/silent_udp.hpp"

namespace kiv::quic::testing {
namespace {

Task<Result<size_t>> drain_checked(Stream s, uint32_t seed, size_t expect) {
  std::vector<uint8_t> want = pattern(expect, seed);
  size_t got = 0;
  for (;;) {
    auto chunk = co_await s.read_chunk(65536);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    EXPECT_LE((*chunk)->size(), 65536u);
    if (got + (*chunk)->size() > expect || !std::equal((*chunk)->begin(), (*chunk)->end(), want.begin() + got)) {
      ADD_FAILURE() << "byte mismatch near offset " << got;
      co_return std::unexpected(QuicError{ErrorKind::Limit, "mismatch", 0, {}});
    }
    got += (*chunk)->size();
  }
  co_return got;
}

Task<bool> send_pattern(Stream s, uint32_t seed, size_t n) {
  auto data = pattern(n, seed);
  for (size_t off = 0; off < n; off += 65536) {
    auto w = co_await s.write_all(std::span(data).subspan(off, std::min<size_t>(65536, n - off)));
    if (!w) co_return false;
  }
  co_return (co_await s.finish()).has_value();
}

TEST_F(QuicTest, TenMebibytesArriveIntact) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  constexpr size_t kSize = 10 << 20;
  auto got = run<Result<size_t>>([&]() -> Task<Result<size_t>> {
    auto s = co_await ca.open_stream();
    if (!s) co_return std::unexpected(s.error());
    runtime::spawn(co_await asio::this_coro::executor, [](Stream s) -> Task<void> {
      EXPECT_TRUE(co_await send_pattern(s, 1, kSize));
    }(*s), "sender");
    auto in = co_await cb.accept_stream();
    if (!in) co_return std::unexpected(in.error());
    co_return co_await drain_checked(*in, 1, kSize);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, kSize);
}

TEST_F(QuicTest, EchoReturnsTheSameBytes) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  constexpr size_t kSize = 2 << 20;
  auto ex = rt_->executor();
  runtime::spawn(ex, [](Connection cb) -> Task<void> {
    auto s = co_await cb.accept_stream();
    if (!s) co_return;
    for (;;) {
      auto chunk = co_await s->read_chunk();
      if (!chunk || !*chunk) break;
      if (!co_await s->write_all(**chunk)) co_return;
    }
    (void)co_await s->finish();
  }(cb), "echo");
  auto got = run<Result<size_t>>([&]() -> Task<Result<size_t>> {
    auto s = co_await ca.open_stream();
    if (!s) co_return std::unexpected(s.error());
    runtime::spawn(co_await asio::this_coro::executor, [](Stream s) -> Task<void> {
      EXPECT_TRUE(co_await send_pattern(s, 9, kSize));
    }(*s), "sender");
    co_return co_await drain_checked(*s, 9, kSize);
  });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, kSize);
}

TEST_F(QuicTest, EightConcurrentStreams) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  constexpr size_t kSize = 1300000;
  auto total = run<size_t>([&]() -> Task<size_t> {
    auto ex = co_await asio::this_coro::executor;
    for (uint32_t i = 0; i < 8; ++i) {
      auto s = co_await ca.open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return 0;
      // The first byte names the stream, so the reader knows which pattern to expect.
      uint8_t tag = static_cast<uint8_t>(i);
      (void)co_await s->write_all(std::span(&tag, 1));
      runtime::spawn(ex, [](Stream s, uint32_t i) -> Task<void> {
        EXPECT_TRUE(co_await send_pattern(s, 100 + i, kSize));
      }(*s, i), "sender");
    }
    runtime::TaskSet<size_t> readers(ex, "reader");
    for (int i = 0; i < 8; ++i) {
      auto in = co_await cb.accept_stream();
      EXPECT_TRUE(in.has_value());
      if (!in) co_return 0;
      readers.spawn([](Stream s) -> Task<size_t> {
        uint8_t tag = 0;
        if (!co_await s.read_exact(std::span(&tag, 1))) co_return 0;
        auto n = co_await drain_checked(s, 100 + tag, kSize);
        co_return n.value_or(0);
      }(*in));
    }
    size_t sum = 0;
    while (auto n = co_await readers.join_next()) sum += *n;
    co_return sum;
  });
  EXPECT_EQ(total, 8 * kSize);
}

// Streams share what a connection holds unacknowledged, but a stream whose reader never reads keeps only
// its own writer waiting, even when it filled its share before the other stream began.
TEST_F(QuicTest, AStreamWhoseReaderStallsHoldsBackNoOther) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  constexpr size_t kSize = 8 << 20;
  auto accepted = std::make_shared<std::atomic<size_t>>(0);
  auto got = run<Result<size_t>>([&]() -> Task<Result<size_t>> {
    auto ex = co_await asio::this_coro::executor;
    auto stalled = co_await ca.open_stream();
    if (!stalled) co_return std::unexpected(stalled.error());
    runtime::spawn(ex, [](Stream s, std::shared_ptr<std::atomic<size_t>> accepted) -> Task<void> {
      std::vector<uint8_t> chunk(65536, 7);
      while (co_await s.write_all(chunk)) *accepted += chunk.size();
    }(*stalled, accepted), "stalled sender");
    auto never_read = co_await cb.accept_stream();
    if (!never_read) co_return std::unexpected(never_read.error());
    // Its flow-control window and then its share of what may wait unacknowledged.
    while (*accepted < (4u << 20)) co_await runtime::sleep_for(5ms);
    auto s = co_await ca.open_stream();
    if (!s) co_return std::unexpected(s.error());
    runtime::spawn(ex, [](Stream s) -> Task<void> { EXPECT_TRUE(co_await send_pattern(s, 2, kSize)); }(*s),
                   "sender");
    auto in = co_await cb.accept_stream();
    if (!in) co_return std::unexpected(in.error());
    auto n = co_await drain_checked(*in, 2, kSize);
    stalled->reset(0);
    co_return n;
  });
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, kSize);
}

TEST_F(QuicTest, TwoHundredFiftySequentialStreamsExceedTheInitialCredit) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  runtime::spawn(rt_->executor(), [](Connection cb) -> Task<void> {
    for (;;) {
      auto s = co_await cb.accept_stream();
      if (!s) co_return;
      auto req = co_await s->read_to_end(64);
      if (!req) continue;
      req->push_back('!');
      (void)co_await s->write_all(*req);
      (void)co_await s->finish();
    }
  }(cb), "responder");
  int ok = run<int>([&]() -> Task<int> {
    int ok = 0;
    for (int i = 0; i < 250; ++i) {
      auto s = co_await ca.open_stream();
      if (!s) break;
      std::string msg = std::to_string(i);
      (void)co_await s->write_all(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      (void)co_await s->finish();
      auto reply = co_await s->read_to_end(64);
      if (reply && std::string(reply->begin(), reply->end()) == msg + "!") ++ok;
    }
    co_return ok;
  });
  EXPECT_EQ(ok, 250);
}

TEST_F(QuicTest, BothRolesOnOneEndpointAtOnce) {
  Endpoint a = bind(), b = bind();
  auto [ab, ba] = connect_pair(a, b);
  auto [bo, ao] = connect_pair(b, a);
  ASSERT_TRUE(ab && ba && bo && ao);
  auto echoed = run<std::pair<std::string, std::string>>([&]() -> Task<std::pair<std::string, std::string>> {
    auto one_way = [](Connection from, Connection to, std::string text) -> Task<std::string> {
      auto s = co_await from.open_stream();
      if (!s) co_return "open failed";
      (void)co_await s->write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      (void)co_await s->finish();
      auto in = co_await to.accept_stream();
      if (!in) co_return "accept failed";
      auto body = co_await in->read_to_end(100);
      co_return body ? std::string(body->begin(), body->end()) : "read failed";
    };
    auto x = co_await one_way(ab, ba, "a to b");
    auto y = co_await one_way(bo, ao, "b to a");
    co_return std::pair{x, y};
  });
  EXPECT_EQ(echoed.first, "a to b");
  EXPECT_EQ(echoed.second, "b to a");
}

TEST_F(QuicTest, CloseCodeAndReasonReachThePeer) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  ca.close(0x42, "test close");
  auto why = run<QuicError>([&]() { return cb.closed(); });
  EXPECT_EQ(why.kind, ErrorKind::ApplicationClose);
  EXPECT_EQ(why.code, 0x42u);
  EXPECT_EQ(why.reason, "test close");
  EXPECT_EQ(why.message, "closed by peer with code 66: test close");
  auto local = run<QuicError>([&]() { return ca.closed(); });
  EXPECT_EQ(local.kind, ErrorKind::LocallyClosed);
  // A stream opened after the close fails at once.
  auto s = run<Result<Stream>>([&]() { return cb.open_stream(); });
  EXPECT_FALSE(s.has_value());
}

TEST_F(QuicTest, DroppingTheLastHandleClosesTheConnection) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  ca = Connection{};
  auto why = run<QuicError>([&]() { return cb.closed(); });
  EXPECT_EQ(why.kind, ErrorKind::ApplicationClose);
  EXPECT_EQ(why.code, 0u);
}

TEST_F(QuicTest, IdleConnectionClosesAfterTheIdleTimeout) {
  TransportConfig quick{std::chrono::milliseconds(15000), std::chrono::milliseconds(300)};
  Endpoint a = bind({"kiv-core/net/0"}, quick), b = bind({"kiv-core/net/0"}, quick);
  // Taken before the connection exists, so however late this thread runs, its idle period lies after it.
  auto t0 = std::chrono::steady_clock::now();
  auto [ca, cb] = connect_pair(a, b);
  auto why = run<QuicError>([&]() { return ca.closed(); }, 30s);
  EXPECT_EQ(why.kind, ErrorKind::TimedOut) << why.message;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST_F(QuicTest, KeepAliveHoldsAnIdleConnectionOpen) {
  // Keep-alives every 100 ms against a 2 s idle timeout: a busy machine may delay a few, not twenty.
  TransportConfig kept{std::chrono::milliseconds(100), std::chrono::milliseconds(2000)};
  Endpoint a = bind({"kiv-core/net/0"}, kept), b = bind({"kiv-core/net/0"}, kept);
  auto [ca, cb] = connect_pair(a, b);
  auto closed = run<std::optional<QuicError>>(
      [&]() { return runtime::with_timeout<QuicError>(5000ms, ca.closed()); }, 30s);
  EXPECT_FALSE(closed.has_value()) << closed->message;
}

// The caller gives up at its deadline. Whether the peer never answers or answers only after it (a relay
// holds the dialer's first datagram until then), the abandoned dial leaves no connection on the dialing
// endpoint, and a handshake that completes late still gives the caller nothing to register.
TEST_F(QuicTest, DialToASilentPortIsCancelledByTheCallersDeadline) {
  using testing_support::eventually;
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "the peer answers after the deadline" : "the port never answers");
    Endpoint a = bind(), b = bind();
    uint16_t b_port = 0;
    for (const auto& addr : b.addr().addrs)
      if (addr.address().is_v4()) b_port = addr.port();
    ASSERT_NE(b_port, 0);
    testing_support::SilentUdpPort silent;
    testing_support::LateUdpRelay relay(b_port);
    ASSERT_NE(silent.port(), 0);
    ASSERT_NE(relay.port(), 0);
    EndpointAddr target{b.id(), {SocketAddr(asio::ip::address_v4::loopback(), late ? relay.port() : silent.port())}};

    // The dial outlives the caller's wait, so what it reports lives in shared state.
    struct Outcome {
      std::atomic<bool> finished{false};
      std::atomic<bool> registered{false};
      std::string ended_with;  // written before `finished`
    };
    auto out = std::make_shared<Outcome>();
    // With the late peer the deadline leaves the dial ample time to send its first flight, which the relay
    // holds: the peer can only ever answer after the caller gave up. It ends well before the dial would give
    // up the unanswered address by itself (after three seconds).
    auto limit = late ? 2000ms : 300ms;
    auto r = runtime::block_on<int>(*rt_, limit, [a, target, out](runtime::Abandon ab) -> Task<int> {
      Endpoint dialer = a;
      auto c = co_await dialer.connect(target, "kiv-core/net/0");
      if (c && ab.commit()) out->registered = true;
      out->ended_with = c ? std::string("a connection") : c.error().message;
      out->finished = true;
      co_return 1;
    });
    ASSERT_FALSE(r.has_value());
    if (late) {
      ASSERT_GT(relay.from_dialer(), 0u) << "the dial sent nothing before its deadline";
    }
    relay.release();

    ASSERT_TRUE(eventually([&] { return out->finished.load(); })) << "the abandoned dial ends";
    EXPECT_FALSE(out->registered.load()) << "the caller was told of its deadline, so nothing may commit";
    EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << "the dial's connection is gone";
    if (late) {
      ASSERT_TRUE(eventually([&] { return relay.answers() > 0; }))
          << "the peer never answered the held first flight; the dialer sent " << relay.from_dialer()
          << " datagram(s), the first " << relay.first_size() << " bytes; the dial ended with: " << out->ended_with;
      // The late answer went into the dialer's socket before anything of a fresh dial to the peer did, so once
      // that dial is through, the answer was handled: had it started a connection, there would be two.
      auto fresh = run<Result<Connection>>([&]() { return a.connect(b.addr(), "kiv-core/net/0"); });
      ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
      EXPECT_EQ(a.connection_count(), 1u) << "the late answer registered a connection";
    }
  }
}

TEST_F(QuicTest, ResetStreamIsSeenByTheReader) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  auto r = run<Result<size_t>>([&]() -> Task<Result<size_t>> {
    auto s = co_await ca.open_stream();
    uint8_t x = 1;
    (void)co_await s->write_all(std::span(&x, 1));
    auto in = co_await cb.accept_stream();
    uint8_t buf[1];
    (void)co_await in->read(buf);
    s->reset(7);
    co_return co_await in->read(buf);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::StreamReset);
  EXPECT_EQ(r.error().code, 7u);
}

}  // namespace
}  // namespace kiv::quic::testing
