// The tests' settle step before a runtime stops: what was handed to the runtime has run by the time it
// returns, strands and hand-offs included; timers do not hold it; a wedged worker makes it give up in time.
#include <atomic>
#include <chrono>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"

namespace kiv::testing_support {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<runtime::Runtime> start_runtime() {
  auto rt = runtime::Runtime::start(2, "settle-test");
  EXPECT_TRUE(rt.has_value());
  return rt ? *rt : nullptr;
}

// Holds a worker until released (bounded all the same).
struct Hold {
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  void operator()() {
    holding = true;
    eventually([&] { return released.load(); });
  }
};

TEST(Settle, WorkQueuedBehindABusyStrandAndWhatItPostsHaveRun) {
  auto rt = start_runtime();
  ASSERT_TRUE(rt);
  auto busy = rt->make_strand();
  Hold hold;
  asio::post(busy, [&] { hold(); });
  ASSERT_TRUE(eventually([&] { return hold.holding.load(); }));
  // Queued on the busy strand, as a close posted to an endpoint's strand while it is receiving.
  std::atomic<int> queued{0};
  for (int i = 0; i < 200; ++i) asio::post(busy, [&] { ++queued; });
  // A hand-off: work that posts more onto another strand when it runs.
  std::atomic<bool> handed_on{false};
  asio::post(busy, [&, next = rt->make_strand()] { asio::post(next, [&] { handed_on = true; }); });
  hold.released = true;
  ASSERT_TRUE(settle(*rt));
  EXPECT_EQ(queued.load(), 200);
  EXPECT_TRUE(handed_on.load());
}

TEST(Settle, ATaskWaitingOnATimerDoesNotHoldIt) {
  auto rt = start_runtime();
  ASSERT_TRUE(rt);
  runtime::spawn(
      rt->executor(), []() -> runtime::Task<void> { (void)co_await runtime::sleep_for(std::chrono::hours(1)); }(),
      "sleeper");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(settle(*rt));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Settle, AWedgedWorkerMakesItGiveUpAtItsLimit) {
  auto rt = start_runtime();
  ASSERT_TRUE(rt);
  Hold hold;
  asio::post(rt->executor(), [&] { hold(); });
  ASSERT_TRUE(eventually([&] { return hold.holding.load(); }));
  EXPECT_FALSE(settle(*rt, 300ms));
  hold.released = true;
  // The other worker is let go too: the runtime settles and stops as usual afterwards.
  EXPECT_TRUE(settle(*rt));
}

}  // namespace
}  // namespace kiv::testing_support
