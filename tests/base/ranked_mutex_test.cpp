#include "kiv/base/ranked_mutex.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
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
// The mutexes the code itself holds, as this tree builds them.
struct BuildLocks {
  RankedMutex<kOuter> outer;
  RankedMutex<kOuter> other_outer;
  RankedMutex<kInner> inner;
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

// The tree the suites run in checks its ranks whatever its build type: RankedMutex is the checked one.
// A broken order throws before the lock is taken, so the thread goes on holding what it held.
TEST(RankedMutex, ARankNotAboveTheHighestHeldThrowsNamingBoth) {
  ASSERT_TRUE(kLockRanksChecked) << "a tree built with KIV_CHECKS=OFF";
  struct Case {
    const char* name;
    std::function<void(BuildLocks&)> steps;
    const char* message;
  } cases[] = {
      {"lower after higher",
       [](BuildLocks& l) {
         std::lock_guard inner(l.inner);
         std::lock_guard outer(l.outer);
       },
       R"(lock order broken: taking "outer" (rank 10) while holding "inner" (rank 20))"},
      {"two of one rank",
       [](BuildLocks& l) {
         std::lock_guard a(l.outer);
         std::lock_guard b(l.other_outer);
       },
       R"(lock order broken: taking "outer" (rank 10) while holding "outer" (rank 10))"},
      {"lower again after letting it go first",
       [](BuildLocks& l) {
         std::unique_lock outer(l.outer);
         std::lock_guard inner(l.inner);
         outer.unlock();
         outer.lock();
       },
       R"(lock order broken: taking "outer" (rank 10) while holding "inner" (rank 20))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildLocks l;
    std::string message;
    try {
      c.steps(l);
    } catch (const BrokenInvariant& e) {
      message = e.message();
    }
    EXPECT_EQ(message, c.message);
    // What the throw unwound let go: this thread holds nothing, and the locks are free.
    std::lock_guard outer(l.outer);
    std::lock_guard inner(l.inner);
  }
}

}  // namespace
}  // namespace kiv
