#include "kiv/net/send_queue.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/quic_fixture.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// A send queue over an in-memory pipe whose far end the test reads when it chooses to.
struct PipeQueue {
  std::shared_ptr<runtime::Runtime> rt = *runtime::Runtime::start(2, "test-sendq");
  std::shared_ptr<SendQueue> queue;
  std::optional<runtime::PipeReader> reader;
  std::shared_ptr<PieceBuffers> buffers = std::make_shared<PieceBuffers>();

  PipeQueue() {
    auto [a, b] = runtime::duplex_pipe(rt->executor());
    queue = std::make_shared<SendQueue>(std::move(a.writer), *rt, buffers);
    reader.emplace(std::move(b.reader));
  }

  // Everything up to the end of the pipe, read on a thread of its own.
  std::thread read_all(std::vector<uint8_t>& into) {
    return std::thread([this, &into] {
      std::vector<uint8_t> buf(8192);
      for (;;) {
        auto n = runtime::block_on<IoResult<size_t>>(*rt, 30s, [&](runtime::Abandon) -> runtime::Task<IoResult<size_t>> {
          co_return co_await reader->read(buf);
        });
        if (!n || !*n || **n == 0) return;
        into.insert(into.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**n));
      }
    });
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13);
  return v;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& v) { to.insert(to.end(), v.begin(), v.end()); }

// A send of a copy of `bytes` (the queue takes over what it is given).
std::optional<IoResult<void>> send_copy(SendQueue& queue, std::span<const uint8_t> bytes, bool finish, SendWait wait,
                                        std::chrono::milliseconds bound) {
  return queue.send_owned(std::vector<uint8_t>(bytes.begin(), bytes.end()), finish, wait, bound);
}

// The buffer of a written piece comes back for the next piece with its room; nothing of it is sent again.
TEST(SendQueue, AWrittenPiecesBufferComesBackForTheNext) {
  PipeQueue q;
  std::vector<uint8_t> got;
  auto reader = q.read_all(got);
  auto first = bytes(50000, 1);
  ASSERT_TRUE(q.queue->send_owned(std::vector<uint8_t>(first), false, SendWait::Written, 30s).value().has_value());
  std::vector<uint8_t> again = q.buffers->take();
  EXPECT_GE(again.capacity(), first.size());
  auto second = bytes(300, 2);
  again.assign(second.begin(), second.end());
  ASSERT_TRUE(q.queue->send_owned(std::move(again), true, SendWait::Written, 30s).value().has_value());
  reader.join();
  append(first, second);
  EXPECT_EQ(got, first);
}

TEST(SendQueue, QueuedPiecesArriveInOrderAndAWrittenFinishWaitsForThemAll) {
  PipeQueue q;
  std::vector<uint8_t> expected, got;
  // Far more than the pipe holds: the sends return while the pieces are still queued.
  for (uint8_t i = 0; i < 40; ++i) {
    auto piece = bytes(10000, i);
    auto sent = send_copy(*q.queue, piece, false, SendWait::Queued, 30s);
    ASSERT_TRUE(sent && *sent);
    append(expected, piece);
  }
  auto reader = q.read_all(got);
  auto finished = send_copy(*q.queue, {}, true, SendWait::Written, 30s);
  reader.join();
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(got, expected);
}

TEST(SendQueue, TheBoundRunsOutOnAFullWindowAndOnAWaitingPieceWithoutSendingIt) {
  PipeQueue q;
  std::vector<uint8_t> expected, got;
  size_t accepted = 0;
  for (uint8_t i = 0;; ++i) {
    auto piece = bytes(64 * 1024, i);
    auto sent = send_copy(*q.queue, piece, false, SendWait::Queued, 100ms);
    if (!sent) break;  // nobody reads: the window fills
    ASSERT_TRUE(*sent);
    append(expected, piece);
    accepted += piece.size();
    ASSERT_LT(accepted, 4 * kSendWindow);
  }
  EXPECT_GE(accepted, kSendWindow);
  // A piece that waits for its write behind the full queue gives up at the bound and is never sent.
  EXPECT_FALSE(send_copy(*q.queue, bytes(100, 0xEE), false, SendWait::Written, 100ms));

  auto reader = q.read_all(got);
  auto finished = send_copy(*q.queue, {}, true, SendWait::Written, 30s);
  reader.join();
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(got, expected);
}

// The bound runs out while a write is in flight, waiting for room behind a full pipe: the piece is simply not
// sent and the queue carries on, whether it is smaller or larger than the pipe holds. A piece is taken whole or
// not at all, so none is ever cut part-way (a later piece behind a cut one would read as one corrupt line).
TEST(SendQueue, AWriteCancelledAtTheBoundTookNothingAndTheQueueCarriesOn) {
  for (const size_t waiting_size : {size_t{1000}, 3 * runtime::kPipeCapacity}) {
    SCOPED_TRACE(waiting_size);
    PipeQueue q;
    std::vector<uint8_t> got;
    const auto fill = bytes(runtime::kPipeCapacity, 3);
    auto filled = send_copy(*q.queue, fill, false, SendWait::Written, 30s);
    ASSERT_TRUE(filled && *filled);
    const auto waiting = bytes(waiting_size, 5);
    EXPECT_FALSE(send_copy(*q.queue, waiting, false, SendWait::Written, 100ms));
    auto reader = q.read_all(got);
    const auto tail = bytes(1000, 7);
    auto sent = send_copy(*q.queue, tail, true, SendWait::Written, 30s);
    reader.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(*sent) << sent->error().message;
    std::vector<uint8_t> expected = fill;
    append(expected, tail);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "a piece whose sender was told it ran out of time was sent";
  }
}

// A piece larger than the pipe holds goes whole into an empty pipe, and the pipe is its usual size again once
// it was read.
TEST(SendQueue, APieceLargerThanThePipeGoesWhole) {
  PipeQueue q;
  std::vector<uint8_t> got;
  const auto big = bytes(3 * runtime::kPipeCapacity, 1);
  auto sent = send_copy(*q.queue, big, false, SendWait::Written, 30s);
  ASSERT_TRUE(sent && *sent);
  auto reader = q.read_all(got);
  const auto small = bytes(1000, 7);
  auto last = send_copy(*q.queue, small, true, SendWait::Written, 30s);
  reader.join();
  ASSERT_TRUE(last && *last);
  std::vector<uint8_t> expected = big;
  append(expected, small);
  EXPECT_TRUE(got == expected) << got.size() << " bytes";
}

// Over QUIC, with a peer that takes the stream and then stops reading: a piece that meets the stream's limit
// is not sent, nothing of it, and the stream carries on: once the peer reads, it gets the pieces whose sends
// were answered as written, then the next one, and the end.
class SendQueueOverQuic : public quic::testing::QuicTest {};

TEST_F(SendQueueOverQuic, APieceHeldPastItsBoundIsNotSentAndTheStreamCarriesOn) {
  auto& rt = rt_;
  quic::Endpoint dialer = bind({"kiv-core/net/0"}), acceptor = bind({"kiv-core/net/0"});
  auto streams = runtime::block_on<std::optional<std::pair<quic::Stream, quic::Stream>>>(
      *rt, 30s, [&](runtime::Abandon) -> runtime::Task<std::optional<std::pair<quic::Stream, quic::Stream>>> {
        auto conns = co_await testing_support::connect_loopback(dialer, acceptor, "kiv-core/net/0");
        if (!conns) co_return std::nullopt;
        auto out = co_await conns->first.open_stream();
        if (!out) co_return std::nullopt;
        // The peer learns of a stream only from its bytes.
        if (!co_await out->write_all(bytes(1, 0))) co_return std::nullopt;
        auto in = co_await conns->second.accept_stream();
        if (!in) co_return std::nullopt;
        co_return std::pair{*out, *in};
      });
  ASSERT_TRUE(streams && *streams);
  auto queue = std::make_shared<SendQueue>((*streams)->first, *rt);
  // Pieces that do not divide what the stream holds unacknowledged, while the peer's window stays shut: the
  // stream takes some whole, and then a piece waits for room until its bound runs out.
  std::vector<uint8_t> expected = bytes(1, 0);
  size_t refused = 0;
  for (int i = 1; i <= 200 && refused < 3; ++i) {
    const auto piece = bytes(100000, static_cast<uint8_t>(i));
    auto sent = send_copy(*queue, piece, false, SendWait::Written, 300ms);
    if (!sent) {
      ++refused;
      continue;
    }
    ASSERT_TRUE(*sent) << sent->error().message;
    append(expected, piece);
  }
  ASSERT_GT(refused, 0u) << "the peer's window never held the sender back";
  // The peer reads to the end.
  std::vector<uint8_t> got;
  std::thread reader([&] {
    (void)runtime::block_on<bool>(*rt, 60s, [&](runtime::Abandon) -> runtime::Task<bool> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await (*streams)->second.read(buf);
        if (!n || *n == 0) co_return true;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    });
  });
  const auto last = bytes(1000, 99);
  auto sent = send_copy(*queue, last, true, SendWait::Written, 30s);
  reader.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().message;
  append(expected, last);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the peer did not get exactly the pieces answered as written";
}

TEST(SendQueue, AFailedWriteFailsEveryLaterSend) {
  PipeQueue q;
  q.reader.reset();  // the far end is gone: the pipe refuses writes
  auto queued = send_copy(*q.queue, bytes(10, 1), false, SendWait::Queued, 30s);
  ASSERT_TRUE(queued && *queued);  // accepted before anything was written
  for (int i = 0; i < 3; ++i) {
    auto later = send_copy(*q.queue, bytes(10, 2), false, i == 0 ? SendWait::Written : SendWait::Queued, 30s);
    ASSERT_TRUE(later);
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().kind, IoKind::BrokenPipe);
  }
}

TEST(SendQueue, AfterAFinishASendReportsItsOwnFailure) {
  PipeQueue q;
  std::vector<uint8_t> got;
  auto reader = q.read_all(got);
  auto finished = send_copy(*q.queue, bytes(10, 1), true, SendWait::Queued, 30s);
  ASSERT_TRUE(finished && *finished);
  auto late = send_copy(*q.queue, bytes(10, 2), false, SendWait::Queued, 30s);  // answered as if it waited
  reader.join();
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(got, bytes(10, 1));
}

}  // namespace
}  // namespace kiv::net
