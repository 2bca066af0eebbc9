// Mutexes that hold their place in the lock order. Each has a rank, and a thread takes locks in rising rank
// only. Where the checks run (KIV_CHECKS, on by default in every tree: see invariant.hpp) each thread keeps
// the ranks it holds, and taking a rank not above the highest held throws the broken invariant naming both,
// before the lock is taken: an order that can deadlock fails the first run that takes it, not the rare one
// that deadlocks, and ends only that thread or task. With the checks off RankedMutex<R> is std::mutex itself.
// Every source of one tree is built with the same definitions, so all agree on which it is.
// Ranks across modules: a module takes its own locks before those of the modules it calls into, so a module
// higher up ranks lower (the broker 100s, the network host 200s).
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "kiv/base/invariant.hpp"

namespace kiv {

struct LockRank {
  int level;
  const char* name;
};

inline constexpr bool kLockRanksChecked = kInvariantChecks;

namespace detail {
// Throws the broken invariant, naming both ranks, when `rank` is not above the highest this thread holds; else
// keeps it as held.
void rank_taking(const LockRank& rank);
// Forgets the latest hold of `rank` (locks may be let go in any order).
void rank_released(const LockRank& rank) noexcept;
}  // namespace detail

// The checked mutex, whatever KIV_CHECKS says.
template <const LockRank& R>
class CheckedMutex {
 public:
  void lock() {
    detail::rank_taking(R);
    try {
      mu_.lock();
    } catch (...) {
      detail::rank_released(R);
      throw;
    }
  }
  void unlock() {
    mu_.unlock();
    detail::rank_released(R);
  }

 private:
  std::mutex mu_;
};

template <const LockRank& R>
using RankedMutex = std::conditional_t<kLockRanksChecked, CheckedMutex<R>, std::mutex>;

// The condition variable that waits on a RankedMutex of the build (std::condition_variable for std::mutex).
template <class Mutex>
using ConditionFor =
    std::conditional_t<std::is_same_v<Mutex, std::mutex>, std::condition_variable, std::condition_variable_any>;

}  // namespace kiv
