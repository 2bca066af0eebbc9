// A sender waiting for room in a full channel: what ends its wait, and what it holds afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/base/channel.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What the receiver does while the sender waits.
enum class Then { Nothing, Takes, Drops, Leaves };

// One row: the channel's two limits, what is queued before the sender starts, and the result. The
// sender always offers the item "new".
struct Case {
  const char* name;
  size_t capacity;
  size_t weight_limit;
  std::vector<std::string> queued;
  Then then;
  Offer expected;
  std::vector<std::string> left;  // what the receiver gets afterwards, in order
};

TEST(ChannelSendUntil, WaitsForRoomAndIsWokenByTheReceiver) {
  // In the heavy row one of four places is taken, so only the weight limit can hold the sender
  // back.
  const Case cases[] = {
      {"room at once", 2, kNoWeightLimit, {"a"}, Then::Nothing, Offer::Accepted, {"a", "new"}},
      {"a taken item makes room", 1, kNoWeightLimit, {"a"}, Then::Takes, Offer::Accepted, {"new"}},
      {"a taken heavy item makes room by weight", 4, 4, {"abc"}, Then::Takes, Offer::Accepted, {"new"}},
      {"dropped items make room", 2, kNoWeightLimit, {"a", "b"}, Then::Drops, Offer::Accepted, {"new"}},
      {"the receiver going away", 1, kNoWeightLimit, {"a"}, Then::Leaves, Offer::Closed, {}},
      {"nobody makes room", 1, kNoWeightLimit, {"a"}, Then::Nothing, Offer::Full, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = Channel<Bytes>::make(c.capacity, c.weight_limit);
    for (const auto& q : c.queued) ASSERT_EQ(tx.try_send(bytes(q)), Offer::Accepted);
    // Only a wait that nothing ends may run to its deadline.
    const bool ends_by_itself = c.expected == Offer::Full;
    // 50 ms keeps the row that has to time out short; 30 s is far beyond what a woken sender
    // needs, so reaching it means the wake-up was lost.
    const auto deadline = Clock::now() + (ends_by_itself ? 50ms : 30s);
    Bytes item = bytes("new");
    // Shows that the thread is running, not that it already waits inside send_until; each row must
    // end the same way in either order.
    std::atomic<bool> started = false;
    // got and returned are plain variables: the sender writes them, and they are read only after
    // join, which orders the accesses.
    Offer got = Offer::Full;
    Clock::time_point returned;
    std::thread sender([&] {
      started = true;
      got = tx.send_until(item, deadline);
      returned = Clock::now();
    });
    while (!started) std::this_thread::yield();
    switch (c.then) {
      case Then::Nothing: break;
      case Then::Takes: EXPECT_EQ(rx.recv(), bytes(c.queued.front())); break;
      // The count covers the queued items alone, as the full channel has kept "new" out until now.
      case Then::Drops: EXPECT_EQ(rx.discard_pending(), c.queued.size()); break;
      case Then::Leaves: (void)rx.close(); break;
    }
    sender.join();
    EXPECT_EQ(got, c.expected);
    if (!ends_by_itself) {
      EXPECT_LT(returned, deadline) << "the wait ran to its deadline: nothing woke it";
    }
    // send_until takes the item by reference and may empty it only on acceptance, so the sender
    // can offer it again after Full or Closed.
    if (got != Offer::Accepted) {
      EXPECT_EQ(item, bytes("new")) << "a refused item stays with the sender";
    }
    // With the sender closed, recv hands out what is still queued and then returns nothing, which
    // ends the loop below.
    tx.close();
    std::vector<Bytes> left;
    while (auto next = rx.recv()) left.push_back(std::move(*next));
    std::vector<Bytes> want;
    for (const auto& l : c.left) want.push_back(bytes(l));
    EXPECT_EQ(left, want);
  }
}

}  // namespace
}  // namespace kiv
