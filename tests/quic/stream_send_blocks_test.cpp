// The blocks a stream holds for its unacknowledged bytes: once the peer acknowledged all that was written,
// the stream, still open, holds none (a byte would otherwise keep a whole block for the stream's life), and
// what it writes next still arrives whole and in order.
#include "kiv/quic/blocks.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

using detail::kBlock;

struct SendCase {
  const char* name;
  size_t first;  // bytes written, then acknowledged, while the stream stays open
  size_t then;   // bytes written after that, before the end
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class StreamSendBlocksTest : public QuicTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(StreamSendBlocksTest, AnAcknowledgedStreamHoldsNoBlockAndWritesOnWhole) {
  const SendCase c = GetParam();
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  const auto data = pattern(c.first + c.then, 7);
  Stream out, in;
  auto first = run<bool>([&]() -> Task<bool> {
    auto s = co_await ca.open_stream();
    if (!s) co_return false;
    out = *s;
    if (!co_await out.write_all(std::span(data).first(c.first))) co_return false;
    auto r = co_await cb.accept_stream();
    if (!r) co_return false;
    in = *r;
    std::vector<uint8_t> got(c.first);
    if (!co_await in.read_exact(got)) co_return false;
    co_return std::equal(got.begin(), got.end(), data.begin());
  });
  ASSERT_TRUE(first);
  // The pool of the writer's endpoint is where its streams' blocks come from and go back to; nothing else of
  // that endpoint takes blocks (its peer sends nothing).
  const size_t used = (c.first + kBlock - 1) / kBlock;
  size_t idle = 0;
  EXPECT_TRUE(eventually([&] {
    idle = run<size_t>([&] { return idle_blocks(a); });
    return idle == used;
  }, 20s)) << "blocks back in the pool: " << idle << " of " << used;

  auto rest = run<bool>([&]() -> Task<bool> {
    if (!co_await out.write_all(std::span(data).subspan(c.first))) co_return false;
    if (!co_await out.finish()) co_return false;
    auto tail = co_await in.read_to_end(data.size());
    if (!tail) co_return false;
    co_return tail->size() == c.then && std::equal(tail->begin(), tail->end(), data.begin() + c.first);
  });
  EXPECT_TRUE(rest);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamSendBlocksTest,
                         ::testing::Values(SendCase{"OneByte", 1, kBlock + 3},
                                           SendCase{"LessThanABlock", 1000, 2 * kBlock},
                                           SendCase{"OneShortOfABlock", kBlock - 1, 5},
                                           SendCase{"ABlock", kBlock, kBlock - 1},
                                           SendCase{"OneOverABlock", kBlock + 1, kBlock},
                                           SendCase{"SeveralBlocksAndSome", 3 * kBlock + 7, 3 * kBlock + 9}),
                         [](const ::testing::TestParamInfo<SendCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kiv::quic::testing
