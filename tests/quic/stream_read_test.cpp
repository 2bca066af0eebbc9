// Reads against the receive path: bytes land in a waiting reader's buffer or in the stream's buffer, and
// either way come out in order, whatever the datagram size, write rhythm and read sizes.
#include <atomic>
#include <memory>

#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

BindOptions with_payload(BindOptions o, size_t max_payload) {
  o.max_udp_payload = max_payload;
  return o;
}

// Writes data[from, end) in the cycled sizes, then finishes the stream or resets it with `reset_code`.
Task<void> send_rhythm(Stream s, std::shared_ptr<const std::vector<uint8_t>> data, size_t from,
                       std::vector<size_t> sizes, std::optional<uint64_t> reset_code) {
  for (size_t i = 0, off = from; off < data->size(); ++i) {
    size_t n = std::min(sizes[i % sizes.size()], data->size() - off);
    std::span<const uint8_t> part(data->data() + off, n);
    auto w = co_await s.write_all(part);
    if (!w) {
      ADD_FAILURE() << "write failed: " << w.error().message;
      co_return;
    }
    off += n;
  }
  if (reset_code) {
    s.reset(*reset_code);
  } else {
    auto f = co_await s.finish();
    EXPECT_TRUE(f.has_value());
  }
}

struct ReadEnd {
  std::vector<uint8_t> bytes;
  std::optional<QuicError> error;  // what ended the reads, when not the end of the stream
  bool fin_again = false;          // a read after the end returned the end again
};

// Reads in the cycled sizes until the end or an error.
Task<ReadEnd> read_rhythm(Stream s, std::vector<size_t> sizes) {
  ReadEnd end;
  for (size_t i = 0;; ++i) {
    std::vector<uint8_t> buf(sizes[i % sizes.size()]);
    auto n = co_await s.read(buf);
    if (!n) {
      end.error = n.error();
      co_return end;
    }
    if (*n == 0) break;
    EXPECT_LE(*n, buf.size());
    end.bytes.insert(end.bytes.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  std::vector<uint8_t> again(16);
  auto n = co_await s.read(again);
  end.fin_again = n.has_value() && *n == 0;
  co_return end;
}

// A stream whose first byte has crossed (so the peer has accepted it) with the rest still to send.
struct OpenedStream {
  Stream out, in;
};

class StreamReadTest : public QuicTest {
 protected:
  OpenedStream open(Connection& from, Connection& to, uint8_t first) {
    return run<OpenedStream>([&, first]() -> Task<OpenedStream> {
      auto s = co_await from.open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return OpenedStream{};
      std::span<const uint8_t> one(&first, 1);
      (void)co_await s->write_all(one);
      auto in = co_await to.accept_stream();
      EXPECT_TRUE(in.has_value());
      if (!in) co_return OpenedStream{};
      uint8_t got = 0;
      std::span<uint8_t> buf(&got, 1);
      auto r = co_await in->read_exact(buf);
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(got, first);
      co_return OpenedStream{*s, *in};
    });
  }
};

TEST_F(StreamReadTest, EveryByteArrivesInOrderUpToTheEndAtAnyReadSize) {
  struct Case {
    const char* name;
    size_t max_payload;  // 0: the loopback default
    std::vector<size_t> writes;
    std::vector<size_t> reads;
  };
  const std::vector<Case> cases = {
      {"loopback datagrams, odd reads", 0, {65536}, {1, 999, 4097, 65536, 70001}},
      {"real-path datagrams, reads around one datagram", 1452, {3 * 1452 + 1, 7}, {1452, 13, 100003}},
      {"many small writes, one large read size", 0, {1, 300}, {200000}},
      {"writes larger than the stream window, tiny reads", 1452, {3 << 20}, {511, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint a = bind_with(with_payload(options({"kiv-core/net/0"}), c.max_payload));
    Endpoint b = bind_with(with_payload(options({"kiv-core/net/0"}), c.max_payload));
    auto [ca, cb] = connect_pair(a, b);
    const size_t total = c.writes[0] > (1 << 20) ? (4 << 20) + 17 : 300001;
    auto data = std::make_shared<const std::vector<uint8_t>>(pattern(total, 5));
    auto [out, in] = open(ca, cb, (*data)[0]);
    ASSERT_TRUE(out && in);
    auto end = run<ReadEnd>([&]() -> Task<ReadEnd> {
      runtime::spawn(co_await asio::this_coro::executor, send_rhythm(out, data, 1, c.writes, std::nullopt), "sender");
      co_return co_await read_rhythm(in, c.reads);
    }, 120s);
    EXPECT_FALSE(end.error) << end.error->message;
    ASSERT_EQ(end.bytes.size(), total - 1);
    EXPECT_TRUE(std::equal(end.bytes.begin(), end.bytes.end(), data->begin() + 1)) << "bytes out of order";
    EXPECT_TRUE(end.fin_again);
  }
}

TEST_F(StreamReadTest, AResetEndsTheReadsWithItsCodeAfterAPrefixOfTheBytes) {
  const std::vector<size_t> sent_before_reset = {1, 1452, 65536, 300000};
  for (size_t n : sent_before_reset) {
    SCOPED_TRACE(n);
    Endpoint a = bind(), b = bind();
    auto [ca, cb] = connect_pair(a, b);
    auto data = std::make_shared<const std::vector<uint8_t>>(pattern(n, 6));
    auto [out, in] = open(ca, cb, (*data)[0]);
    ASSERT_TRUE(out && in);
    const std::vector<size_t> writes = {1000, 65536}, reads = {777, 65536};
    auto end = run<ReadEnd>([&]() -> Task<ReadEnd> {
      runtime::spawn(co_await asio::this_coro::executor, send_rhythm(out, data, 1, writes, 9), "sender");
      co_return co_await read_rhythm(in, reads);
    });
    ASSERT_TRUE(end.error) << "the reads ended as if the stream had finished";
    EXPECT_EQ(end.error->kind, ErrorKind::StreamReset);
    EXPECT_EQ(end.error->code, 9u);
    ASSERT_LE(end.bytes.size(), n - 1);
    EXPECT_TRUE(std::equal(end.bytes.begin(), end.bytes.end(), data->begin() + 1)) << "not a prefix of what was sent";
  }
}

// A reader that gave up while waiting has no claim on what arrives later: the next read gets it all.
TEST_F(StreamReadTest, ACancelledWaitingReadLeavesTheLaterBytesToTheNextRead) {
  Endpoint a = bind(), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  constexpr size_t kTotal = 200000;
  auto data = std::make_shared<const std::vector<uint8_t>>(pattern(kTotal, 7));
  auto [out, in] = open(ca, cb, (*data)[0]);
  ASSERT_TRUE(out && in);

  struct Outcome {
    std::atomic<bool> finished{false};
    std::optional<ErrorKind> kind;  // written before `finished`
    size_t got = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  // Nothing is sent until the read has given up, so its deadline always passes first.
  auto r = runtime::block_on<int>(*rt_, 200ms, [in = in, outcome](runtime::Abandon) -> Task<int> {
    Stream s = in;
    std::vector<uint8_t> buf(65536);
    auto n = co_await s.read(buf);
    if (n) outcome->got = *n;
    if (!n) outcome->kind = n.error().kind;
    outcome->finished = true;
    co_return 1;
  });
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(eventually([&] { return outcome->finished.load(); })) << "the cancelled read ends";
  EXPECT_EQ(outcome->kind, ErrorKind::Cancelled);
  EXPECT_EQ(outcome->got, 0u);

  const std::vector<size_t> writes = {4096}, reads = {65536};
  auto end = run<ReadEnd>([&]() -> Task<ReadEnd> {
    runtime::spawn(co_await asio::this_coro::executor, send_rhythm(out, data, 1, writes, std::nullopt), "sender");
    co_return co_await read_rhythm(in, reads);
  });
  EXPECT_FALSE(end.error) << end.error->message;
  ASSERT_EQ(end.bytes.size(), kTotal - 1);
  EXPECT_TRUE(std::equal(end.bytes.begin(), end.bytes.end(), data->begin() + 1));
}

}  // namespace
}  // namespace kiv::quic::testing
