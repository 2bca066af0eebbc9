#include <gtest/gtest.h>

#include <vector>

#include "kiv/quic/blocks.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using detail::BlockPool;
using detail::kBlock;
using detail::RxBuffer;

// Appends and takes in a fixed rhythm; the bytes come out in order, the size follows every step, and once
// drained every block is back in the pool.
TEST(RxBuffer, BytesComeOutInOrderAtAnyChunkAndReadSize) {
  struct Case {
    const char* name;
    std::vector<size_t> appends;  // cycled
    std::vector<size_t> takes;    // cycled; one take after each append
  };
  const std::vector<Case> cases = {
      {"single bytes", {1}, {1}},
      {"real-path datagrams, small reads", {1452}, {13, 4096}},
      {"block-sized both ways", {kBlock}, {kBlock}},
      {"a byte either side of a block", {kBlock - 1, kBlock + 1}, {kBlock + 1, kBlock - 1}},
      {"large appends, reads that lag behind", {200000, 7}, {65536, 1}},
      {"small appends, reads larger than the buffer", {3, 1000}, {100003}},
  };
  constexpr size_t kTotal = 1 << 20;
  auto src = pattern(kTotal, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool;
    RxBuffer rx;
    std::vector<uint8_t> out;
    size_t in = 0;
    for (size_t step = 0; in < kTotal; ++step) {
      size_t n = std::min(c.appends[step % c.appends.size()], kTotal - in);
      rx.append(pool, src.data() + in, n);
      in += n;
      std::vector<uint8_t> buf(c.takes[step % c.takes.size()]);
      size_t before = rx.size();
      size_t got = rx.take(pool, buf.data(), buf.size());
      ASSERT_EQ(got, std::min(buf.size(), before));
      ASSERT_EQ(rx.size(), before - got);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
      ASSERT_EQ(out.size() + rx.size(), in);
    }
    std::vector<uint8_t> buf(4096);
    while (size_t got = rx.take(pool, buf.data(), buf.size())) {
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    }
    EXPECT_TRUE(rx.empty());
    ASSERT_EQ(out.size(), kTotal);
    EXPECT_TRUE(out == src) << "bytes out of order or corrupted";
    EXPECT_GE(pool.idle(), 1u) << "drained blocks go back to the pool";
    EXPECT_EQ(rx.take(pool, buf.data(), buf.size()), 0u);
  }
}

TEST(RxBuffer, BlocksAreReusedAndClearGivesThemBack) {
  BlockPool pool;
  RxBuffer rx;
  auto src = pattern(3 * kBlock + 5, 4);
  rx.append(pool, src.data(), src.size());
  EXPECT_EQ(pool.idle(), 0u);
  rx.clear(pool);
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(pool.idle(), 4u);
  // A buffer filled again takes the pool's blocks rather than new ones, and reads back what was written now.
  rx.append(pool, src.data() + 5, 2 * kBlock);
  EXPECT_EQ(pool.idle(), 2u);
  std::vector<uint8_t> out(2 * kBlock);
  ASSERT_EQ(rx.take(pool, out.data(), out.size()), out.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin() + 5));
  EXPECT_EQ(pool.idle(), 4u);
}

}  // namespace
}  // namespace kiv::quic::testing
