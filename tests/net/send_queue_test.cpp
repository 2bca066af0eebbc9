#include "kiv/net/send_queue.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// A send queue over an in-memory pipe whose far end the test reads when it chooses to.
struct PipeQueue {
  std::shared_ptr<runtime::Runtime> rt = *runtime::Runtime::start(2, "test-sendq");
  std::shared_ptr<SendQueue> queue;
  std::optional<runtime::PipeReader> reader;

  PipeQueue() {
    auto [a, b] = runtime::duplex_pipe(rt->executor());
    queue = std::make_shared<SendQueue>(std::move(a.writer), *rt);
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

TEST(SendQueue, QueuedPiecesArriveInOrderAndAWrittenFinishWaitsForThemAll) {
  PipeQueue q;
  std::vector<uint8_t> expected, got;
  // Far more than the pipe holds: the sends return while the pieces are still queued.
  for (uint8_t i = 0; i < 40; ++i) {
    auto piece = bytes(10000, i);
    auto sent = q.queue->send(piece, false, SendWait::Queued, 30s);
    ASSERT_TRUE(sent && *sent);
    append(expected, piece);
  }
  auto reader = q.read_all(got);
  auto finished = q.queue->send({}, true, SendWait::Written, 30s);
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
    auto sent = q.queue->send(piece, false, SendWait::Queued, 100ms);
    if (!sent) break;  // nobody reads: the window fills
    ASSERT_TRUE(*sent);
    append(expected, piece);
    accepted += piece.size();
    ASSERT_LT(accepted, 4 * kSendWindow);
  }
  EXPECT_GE(accepted, kSendWindow);
  // A piece that waits for its write behind the full queue gives up at the bound and is never sent.
  EXPECT_FALSE(q.queue->send(bytes(100, 0xEE), false, SendWait::Written, 100ms));

  auto reader = q.read_all(got);
  auto finished = q.queue->send({}, true, SendWait::Written, 30s);
  reader.join();
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(got, expected);
}

TEST(SendQueue, AWriteCancelledAtTheBoundLeavesTheQueueWorking) {
  PipeQueue q;
  std::vector<uint8_t> got;
  // More than the pipe holds and nobody reads: the write is in flight when the bound runs out.
  const auto big = bytes(3 * runtime::kPipeCapacity, 1);
  EXPECT_FALSE(q.queue->send(big, false, SendWait::Written, 100ms));
  auto reader = q.read_all(got);
  const auto tail = bytes(1000, 7);
  auto sent = q.queue->send(tail, true, SendWait::Written, 30s);
  reader.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent) << sent->error().message;
  // The cancel reaches the write when it next waits, so any prefix of the big piece may have gone out; the
  // queue then carried on with the tail.
  ASSERT_GE(got.size(), tail.size());
  const size_t head = got.size() - tail.size();
  ASSERT_LE(head, big.size());
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(head), big.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.begin() + static_cast<std::ptrdiff_t>(head)));
}

TEST(SendQueue, AFailedWriteFailsEveryLaterSend) {
  PipeQueue q;
  q.reader.reset();  // the far end is gone: the pipe refuses writes
  auto queued = q.queue->send(bytes(10, 1), false, SendWait::Queued, 30s);
  ASSERT_TRUE(queued && *queued);  // accepted before anything was written
  for (int i = 0; i < 3; ++i) {
    auto later = q.queue->send(bytes(10, 2), false, i == 0 ? SendWait::Written : SendWait::Queued, 30s);
    ASSERT_TRUE(later);
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error().kind, IoKind::BrokenPipe);
  }
}

TEST(SendQueue, AfterAFinishASendReportsItsOwnFailure) {
  PipeQueue q;
  std::vector<uint8_t> got;
  auto reader = q.read_all(got);
  auto finished = q.queue->send(bytes(10, 1), true, SendWait::Queued, 30s);
  ASSERT_TRUE(finished && *finished);
  auto late = q.queue->send(bytes(10, 2), false, SendWait::Queued, 30s);  // answered as if it waited
  reader.join();
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(got, bytes(10, 1));
}

}  // namespace
}  // namespace kiv::net
