#include "kiv/base/ranked_mutex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

namespace kiv {
namespace {

constexpr LockRank kOuter{10, "outer"};
constexpr LockRank kInner{20, "inner"};

struct Locks {
  CheckedMutex<kOuter> outer;
  CheckedMutex<kOuter> other_outer;
  CheckedMutex<kInner> inner;
};

TEST(RankedMutex, RisingRanksAndLetGoInAnyOrderPass) {
  Locks l;
  for (int round = 0; round < 2; ++round) {
    std::unique_lock outer(l.outer);
    std::unique_lock inner(l.inner);
    outer.unlock();  // out of order: inner stays held
    inner.unlock();
  }
  // A condition wait lets go of its lock and takes it again under the same check.
  std::condition_variable_any cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard lock(l.inner);
    ready = true;
    cv.notify_all();
  });
  {
    std::lock_guard outer(l.outer);
    std::unique_lock inner(l.inner);
    cv.wait(inner, [&] { return ready; });
  }
  t.join();
}

TEST(RankedMutex, EachThreadHasItsOwnHeldRanks) {
  Locks l;
  std::lock_guard inner(l.inner);
  // Another thread holds nothing, so it may take the lower rank while this one holds the higher.
  std::thread([&] { std::lock_guard outer(l.outer); }).join();
}

TEST(RankedMutexDeathTest, ARankNotAboveTheHighestHeldAbortsNamingBoth) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(Locks&)> steps;
    const char* message;
  } cases[] = {
      {"lower after higher",
       [](Locks& l) {
         std::lock_guard inner(l.inner);
         std::lock_guard outer(l.outer);
       },
       R"(lock order broken: taking "outer" \(rank 10\) while holding "inner" \(rank 20\))"},
      {"two of one rank",
       [](Locks& l) {
         std::lock_guard a(l.outer);
         std::lock_guard b(l.other_outer);
       },
       R"(lock order broken: taking "outer" \(rank 10\) while holding "outer" \(rank 10\))"},
      {"lower again after letting it go first",
       [](Locks& l) {
         std::unique_lock outer(l.outer);
         std::lock_guard inner(l.inner);
         outer.unlock();
         outer.lock();
       },
       R"(lock order broken: taking "outer" \(rank 10\) while holding "inner" \(rank 20\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          Locks l;
          c.steps(l);
        },
        c.message);
  }
}

}  // namespace
}  // namespace kiv
