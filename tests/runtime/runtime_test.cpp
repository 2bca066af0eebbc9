#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/runtime/pipe.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/sync.hpp"
#include "kiv/runtime/task_set.hpp"
#include "kiv/runtime/time.hpp"

using namespace std::chrono_literals;
using kiv::runtime::Abandon;
using kiv::runtime::BlockError;
using kiv::runtime::Runtime;
using kiv::runtime::Task;

namespace {

std::shared_ptr<Runtime> make_rt() {
  auto rt = Runtime::start(2, "kiv-broker-net");
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

template <class T>
T run(Runtime& rt, std::function<Task<T>()> f) {
  auto r = kiv::runtime::block_on<T>(rt, 10s, [f](Abandon) { return f(); });
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(Runtime, TwoWorkersCarryTheGivenName) {
  auto rt = make_rt();
  EXPECT_EQ(rt->worker_count(), 2u);
  std::latch both(2);
  std::mutex m;
  std::set<std::thread::id> ids;
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    asio::post(rt->context(), [&] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(m);
        ids.insert(std::this_thread::get_id());
        names.insert(name);
      }
      both.arrive_and_wait();  // both tasks at once: only possible on two threads
    });
  }
  ASSERT_TRUE(run<bool>(*rt, []() -> Task<bool> { co_return co_await kiv::runtime::sleep_for(1ms); }));
  both.wait();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(names, std::set<std::string>{"kiv-broker-net"});
}

// Says when its context is destroyed: asio destroys a context's services last.
class ContextGone : public asio::execution_context::service {
 public:
  using key_type = ContextGone;
  static inline asio::execution_context::id id;
  explicit ContextGone(asio::execution_context& ctx) : service(ctx) {}
  ~ContextGone() override { gone.set_value(); }
  std::promise<void> gone;

 private:
  void shutdown() override {}
};

TEST(Runtime, AWorkerDroppingTheLastHandleLeavesTheContextBeforeItGoes) {
  // The handler holds the only handle and drops it; the worker then goes on into the context's run(), which must
  // still be there (AddressSanitizer sees a use after free otherwise), and the runtime goes once it has left.
  for (int round = 0; round < 20; ++round) {
    auto started = Runtime::start(2, "kiv-last");
    ASSERT_TRUE(started);
    auto rt = std::move(*started);
    std::weak_ptr<Runtime> watch = rt;
    auto& ctx = rt->context();
    auto gone = asio::use_service<ContextGone>(ctx).gone.get_future();
    std::promise<void> dropped;
    std::latch posted(1);  // the post is done with the context before its last handle goes
    asio::post(ctx, [rt = std::move(rt), &dropped, &posted]() mutable {
      posted.wait();
      rt.reset();
      dropped.set_value();
    });
    posted.count_down();
    auto f = dropped.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    // The destructor stops the context and waits for every worker before the context goes.
    ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(watch.expired());
  }
}

TEST(Runtime, BlockingEntryFromAWorkerIsABrokenInvariant) {
  auto rt = make_rt();
  std::promise<std::string> seen;
  asio::post(rt->context(), [&] {
    try {
      (void)kiv::runtime::block_on<int>(*rt, 1s, [](Abandon) -> Task<int> { co_return 1; });
      seen.set_value("no refusal");
    } catch (const kiv::BrokenInvariant& e) {
      seen.set_value(e.message());
    }
  });
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "blocking entry called from a worker thread of its own runtime");
}

TEST(Runtime, DeadlineHoldsWhileBothWorkersAreBusyAndNothingCommitsAfter) {
  auto rt = make_rt();
  std::latch release(1);
  std::latch started(2);
  for (int i = 0; i < 2; ++i) {
    asio::post(rt->context(), [&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  std::atomic<bool> committed{false};
  std::atomic<bool> ran{false};
  // The workers stay blocked until block_on has returned, so it can only return through its limit.
  auto r = kiv::runtime::block_on<int>(*rt, 200ms, [&](Abandon ab) -> Task<int> {
    co_await kiv::runtime::sleep_for(50ms);
    if (ab.commit()) committed = true;
    ran = true;
    co_return 7;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), BlockError::TimedOut);
  release.count_down();
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !ran && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ran.load()) << "the abandoned operation still runs to its end";
  EXPECT_FALSE(committed.load());
}

TEST(Runtime, BlockingEntryReturnsTheResultAndRethrowsInvariants) {
  auto rt = make_rt();
  EXPECT_EQ(run<int>(*rt, []() -> Task<int> { co_return 42; }), 42);
  EXPECT_THROW((void)kiv::runtime::block_on<int>(*rt, 1s,
                                                 [](Abandon) -> Task<int> {
                                                   kiv::broken_invariant("x");
                                                   co_return 0;
                                                 }),
               kiv::BrokenInvariant);
}

TEST(Runtime, WithTimeoutCancelsTheSlowSide) {
  auto rt = make_rt();
  auto r = run<std::pair<bool, bool>>(*rt, []() -> Task<std::pair<bool, bool>> {
    auto slow = co_await kiv::runtime::with_timeout<bool>(20ms, kiv::runtime::sleep_for(10s));
    auto fast = co_await kiv::runtime::with_timeout<bool>(10s, kiv::runtime::sleep_for(1ms));
    co_return std::pair{slow.has_value(), fast.has_value() && *fast};
  });
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second);
}

TEST(DuplexPipe, FullDirectionWaitsAndShutdownEndsTheReader) {
  auto rt = make_rt();
  auto [a, b] = kiv::runtime::duplex_pipe(rt->executor());
  std::vector<uint8_t> block(65536, 7);
  // Fills without waiting; one more byte does not fit.
  auto n = a.writer.try_write(block);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 65536u);
  EXPECT_EQ(*a.writer.try_write(block), 0u);
  // A blocked write_all completes once the other end reads.
  auto out = run<std::pair<bool, size_t>>(*rt, [&]() -> Task<std::pair<bool, size_t>> {
    uint8_t extra[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto waiting = co_await kiv::runtime::with_timeout<kiv::IoResult<void>>(50ms, a.writer.write_all(extra));
    std::vector<uint8_t> buf(70000);
    size_t total = 0;
    auto r1 = co_await b.reader.read(buf);
    total += r1.value_or(0);
    auto w = co_await a.writer.write_all(extra);
    a.writer.shutdown();
    for (;;) {
      auto r = co_await b.reader.read(buf);
      if (!r || *r == 0) break;
      total += *r;
    }
    co_return std::pair{!waiting.has_value() && w.has_value(), total};
  });
  EXPECT_TRUE(out.first);
  EXPECT_EQ(out.second, 65536u + 10u);
  auto after = a.writer.try_write(block);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, kiv::IoKind::BrokenPipe);
  // The other direction is independent and still open.
  EXPECT_EQ(*b.writer.try_write(std::span(block).first(5)), 5u);
}

TEST(DuplexPipe, WriteFailsOnceTheReaderIsGone) {
  auto rt = make_rt();
  auto [a, b] = kiv::runtime::duplex_pipe(rt->executor());
  { auto gone = std::move(b.reader); }
  uint8_t x = 1;
  auto r = a.writer.try_write(std::span(&x, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kiv::IoKind::BrokenPipe);
}

TEST(AsyncMutex, TryLockAndWaitersInOrder) {
  auto rt = make_rt();
  kiv::runtime::AsyncMutex mu;
  auto g = mu.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(mu.try_lock().has_value());
  auto order = run<std::vector<int>>(*rt, [&]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<int> seen;
    std::mutex m;
    kiv::runtime::TaskSet<int> set(ex, "test");
    // A waiter cut off by its deadline must not take the lock later.
    auto dropped = co_await kiv::runtime::with_timeout<bool>(20ms, [&]() -> Task<bool> {
      auto guard = co_await mu.lock();
      co_return true;
    }());
    EXPECT_FALSE(dropped.has_value());
    for (int i = 1; i <= 2; ++i) {
      // Coroutine lambdas take what they need as parameters: captures die with the closure.
      set.spawn([](kiv::runtime::AsyncMutex& mu, std::mutex& m, std::vector<int>& seen, int i) -> Task<int> {
        auto guard = co_await mu.lock();
        std::lock_guard lock(m);
        seen.push_back(i);
        co_return i;
      }(mu, m, seen, i));
      co_await kiv::runtime::sleep_for(10ms);
    }
    g->release();
    while (co_await set.join_next()) {
    }
    co_return seen;
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(mu.try_lock().has_value());
}

// The tasks end when the test lets them, in another order than they were spawned: no timing involved (with
// sleeps of 30 and 5 ms, a loaded machine once started the second sleep more than 25 ms after the first).
TEST(TaskSet, ResultsInCompletionOrderAndAbortDropsTheRest) {
  auto rt = make_rt();
  auto got = run<std::vector<int>>(*rt, [&]() -> Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<kiv::runtime::Notify>> gates;
    for (int i = 0; i < 3; ++i) gates.push_back(std::make_shared<kiv::runtime::Notify>(ex));
    kiv::runtime::TaskSet<int> set(ex, "test");
    for (int i = 0; i < 3; ++i) {
      set.spawn([](std::shared_ptr<kiv::runtime::Notify> gate, int value) -> Task<int> {
        co_await gate->wait();
        co_return value;
      }(gates[i], i));
    }
    std::vector<int> out;
    gates[1]->notify();
    out.push_back(*co_await set.join_next());
    gates[0]->notify();
    out.push_back(*co_await set.join_next());
    set.abort_all();
    auto rest = co_await kiv::runtime::with_timeout<std::optional<int>>(5s, set.join_next());
    out.push_back(rest && !*rest ? -1 : 0);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 0, -1}));
}

}  // namespace
