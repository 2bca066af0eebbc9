// What an ended connection leaves behind: its handles and the streams kept of it outlive it, its QUIC and TLS
// state does not. Counted by what ngtcp2 allocated and the process's RSS, not by the endpoint's own counters.
#include <cstdio>

#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"
#include "support/sanitized.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

TEST_F(QuicTest, AnEndedConnectionFreesItsQuicStateWhileItsHandlesRemain) {
  constexpr size_t kRounds = 4, kConns = 50, kBytes = 64 << 10;
  // Every dial comes from one source, faster than a node's handshake rate allows it.
  BindOptions dialed_often = options({"kiv-core/net/0"});
  dialed_often.handshake_burst = kRounds * kConns;
  Endpoint a = bind(), b = bind_with(dialed_often);
  const QuicHeld before = quic_held();
  // Every handle stays, as a table of streams kept for replay keeps them.
  std::vector<Connection> kept_conns;
  std::vector<Stream> kept_streams;
  size_t rss_after_first = 0, held_up = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<Connection> dialed;
    for (size_t i = 0; i < kConns; ++i) {
      auto [ca, cb] = connect_pair(a, b);
      ASSERT_TRUE(ca && cb);
      auto ends = run<std::pair<Stream, Stream>>([&]() -> Task<std::pair<Stream, Stream>> {
        auto s = co_await ca.open_stream();
        EXPECT_TRUE(s);
        if (!s) co_return std::pair<Stream, Stream>{};
        const auto data = pattern(kBytes, static_cast<uint32_t>(i));
        EXPECT_TRUE(co_await s->write_all(data));
        auto t = co_await cb.accept_stream();
        EXPECT_TRUE(t);
        if (!t) co_return std::pair<Stream, Stream>{};
        std::vector<uint8_t> got(kBytes);
        EXPECT_TRUE(co_await t->read_exact(got));
        co_return std::pair{*s, *t};
      });
      kept_streams.push_back(ends.first);
      kept_streams.push_back(ends.second);
      kept_conns.push_back(ca);
      kept_conns.push_back(cb);
      dialed.push_back(ca);
    }
    held_up = quic_held().ngtcp2_bytes - before.ngtcp2_bytes;
    // A busy machine may make a handshake start twice: at least every connection is up.
    EXPECT_GE(quic_held().ngtcp2_conns - before.ngtcp2_conns, 2 * kConns);
    for (auto& c : dialed) c.close(0, "done");
    ASSERT_TRUE(eventually([&] { return a.connection_count() == 0 && b.connection_count() == 0; },
                           std::chrono::seconds(30)));
    const QuicHeld after = quic_held();
    EXPECT_EQ(after.ngtcp2_conns, before.ngtcp2_conns);
    EXPECT_EQ(after.tls_sessions, before.tls_sessions);
    EXPECT_EQ(after.ngtcp2_bytes, before.ngtcp2_bytes);
    if (round == 0) rss_after_first = resident_bytes();
  }
  // Each round's connections held this much in ngtcp2 alone while up; what the later rounds leave adds far less.
  const size_t grown = resident_bytes() > rss_after_first ? resident_bytes() - rss_after_first : 0;
  std::fprintf(stderr, "ngtcp2 held %zu bytes for %zu connections up; RSS grew %zu bytes over %zu more rounds\n",
               held_up, 2 * kConns, grown, kRounds - 1);
  if (!testing_support::sanitized()) {
    EXPECT_LT(grown, held_up) << "the ended connections' state is still held";
  }
  // Sends on what is kept fail as they did.
  uint8_t x = 'x';
  auto w = run<Result<void>>([&]() { return kept_streams.front().write_all(std::span(&x, 1)); });
  EXPECT_FALSE(w);
}

}  // namespace
}  // namespace kiv::quic::testing
