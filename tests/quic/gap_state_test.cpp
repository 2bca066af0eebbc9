// Stream data around gaps: ngtcp2 keeps what arrived beyond a gap until the gap fills, up to the windows the
// endpoint gives, which a peer can fill for a few bytes a packet. All connections' QUIC state stays within the
// endpoint's bound: past it the connection of the party holding the most of it goes, with a reason, and a
// peer holding little keeps its connection. What the connections held goes back to the system once they end.
#include <atomic>
#include <mutex>
#include <vector>

#include "kiv/quic/testing/gap_sender.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"
#include "support/sanitized.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

TEST_F(QuicTest, DataAroundGapsStaysWithinTheBoundOnQuicState) {
  // Gaps that stay (GapSender's), so what lies beyond them piles up however slowly a busy machine runs: strangers
  // at one address come with them until b's QUIC state passes its bound. Each stream's bytes beyond its gap hold
  // a chunk of ngtcp2's reassembly buffer; a gap its retransmission fills holds nothing, hence the loop.
  constexpr size_t kBound = 512 << 10, kStreams = 96, kBeyond = 16, kMaxStrangers = 32;
  BindOptions bounded = options({"kiv-core/net/0"});
  bounded.max_quic_state = kBound;
  bounded.max_open_streams = 2 * kStreams * kMaxStrangers;  // the bound on open streams is not what this is about
  Endpoint b = bind_with(bounded);
  // An ordinary peer at an address of its own.
  Endpoint c = bind_with(options({"kiv-core/net/0"}), {}, {.loopback_v4 = "127.0.0.2"});
  const EndpointAddr to = testing_support::v4_only(b.addr());
  auto [cc, bc] = connect_pair_at(c, b, to);
  ASSERT_TRUE(cc && bc);
  auto closed = std::make_shared<FirstClose>();
  std::vector<Endpoint> strangers;
  std::vector<std::shared_ptr<GapSender>> senders;
  std::vector<Stream> streams;
  size_t peak = 0;
  while (!closed->done && strangers.size() < kMaxStrangers) {
    senders.push_back(std::make_shared<GapSender>());
    strangers.push_back(bind_with(options({"kiv-core/net/0"}), {}, {.sender = senders.back()}));
    auto [ca, ba] = connect_pair_at(strangers.back(), b, to);
    ASSERT_TRUE(ca && ba);
    (void)watch_close({ba}, closed);
    auto opened = run<Result<std::vector<Stream>>>(
        [&, ca = ca]() { return GapSender::open_with_gaps(ca, senders.back(), kStreams, kBeyond); });
    ASSERT_TRUE(opened || closed->done) << opened.error().message;
    if (opened) streams.insert(streams.end(), opened->begin(), opened->end());
    // The bound acts on b's next packet: the close comes at once, or with the next stranger.
    (void)eventually([&] {
      peak = std::max(peak, run<size_t>([&] { return quic_state_bytes(b); }));
      return closed->done.load();
    }, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(closed->done) << "b still holds the connections with gaps of " << strangers.size()
                            << " strangers; its QUIC state peaked at " << peak;
  {
    std::lock_guard lock(closed->mu);
    EXPECT_NE(closed->why.message.find(
                  "QUIC state limit reached: this host keeps at most 512 KiB for its connections, and"),
              std::string::npos)
        << closed->why.message;
  }
  std::printf("b's QUIC state peaked at %zu bytes, bound %zu, with %zu strangers\n", peak, kBound, strangers.size());
  // The ordinary peer's connection stays, and carries a stream.
  auto echoed = run<Result<std::vector<uint8_t>>>([&]() -> Task<Result<std::vector<uint8_t>>> {
    auto s = co_await cc.open_stream();
    if (!s) co_return std::unexpected(s.error());
    uint8_t x = 'x';
    (void)co_await s->write_all(std::span(&x, 1));
    (void)co_await s->finish();
    auto t = co_await bc.accept_stream();
    if (!t) co_return std::unexpected(t.error());
    co_return co_await t->read_to_end(16);
  });
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->size(), 1u);
  for (auto& s : senders) s->pass();
}

TEST_F(QuicTest, ConnectionsWithGapsGiveTheirMemoryBackOnceTheyEnd) {
  // Each stream's bytes beyond its gap make ngtcp2 hold a chunk of its reassembly buffer (some 8 KiB). A gap
  // its retransmission fills on a busy machine holds nothing, so connections come until b holds enough.
  constexpr size_t kStreams = 96, kBeyond = 16, kMaxConns = 128, kWanted = size_t(16) << 20;
  // Room for every stream it may take (on a busy machine, more connections than on a quiet one): the bound
  // on open streams is not what this is about.
  auto wide = options({"kiv-core/net/0", "kiv-core/pair/0"});
  wide.max_open_streams = 2 * kStreams * kMaxConns;
  Endpoint b = bind_with(wide);
  const EndpointAddr to = testing_support::v4_only(b.addr());
  std::vector<Endpoint> strangers;
  std::vector<std::shared_ptr<GapSender>> senders;
  std::vector<Connection> conns;
  std::vector<Stream> streams;
  const size_t before = resident_bytes();
  size_t held = 0;
  while (held < kWanted && strangers.size() < kMaxConns) {
    senders.push_back(std::make_shared<GapSender>());
    strangers.push_back(bind_with(options({"kiv-core/net/0"}), {}, {.sender = senders.back()}));
    auto [c, bc] = connect_pair_at(strangers.back(), b, to);
    ASSERT_TRUE(c && bc);
    auto opened = run<Result<std::vector<Stream>>>(
        [&, c = c]() { return GapSender::open_with_gaps(c, senders.back(), kStreams, kBeyond); });
    ASSERT_TRUE(opened) << opened.error().message;
    conns.insert(conns.end(), {c, bc});
    streams.insert(streams.end(), opened->begin(), opened->end());
    held = run<size_t>([&] { return quic_state_bytes(b); });
  }
  ASSERT_GE(held, kWanted) << "b holds " << held << " bytes of QUIC state for the gaps of " << strangers.size()
                           << " connections";
  const size_t up = resident_bytes();
  for (auto& s : senders) s->pass();
  for (auto& e : strangers) e.close();
  ASSERT_TRUE(eventually([&] { return b.connection_count() == 0; }));
  size_t after = up;
  const bool given_back = eventually([&] {
    after = resident_bytes();
    return after + held / 2 <= up;
  }, std::chrono::seconds(10));
  std::fprintf(stderr, "RSS %zu at the start, %zu with %zu bytes of QUIC state for the gaps of %zu connections, %zu "
               "once they ended\n", before, up, held, strangers.size(), after);
  if (!testing_support::sanitized()) {
    EXPECT_TRUE(given_back) << "the ended connections' memory is still resident";
  }
}

}  // namespace
}  // namespace kiv::quic::testing
