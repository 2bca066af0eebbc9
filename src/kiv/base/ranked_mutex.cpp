/*
 * Keeps a per-thread list of held lock ranks, so checking the order needs no lock of its own. A
 * rank is entered before its mutex is locked and removed after the unlock.
 */
#include "kiv/base/ranked_mutex.hpp"

#include <vector>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"

namespace kiv::detail {

namespace {

// The ranks this thread holds, in the order it took them.
std::vector<const LockRank*>& held() {
  thread_local std::vector<const LockRank*> ranks;
  return ranks;
}

}  // namespace

void rank_taking(const LockRank& rank) {
  auto& ranks = held();
  const LockRank* highest = nullptr;
  for (const LockRank* r : ranks)
    if (highest == nullptr || r->level > highest->level) highest = r;
  // Equal ranks are refused too, so a thread cannot hold two locks of one level or retake its own.
  // Throwing here leaves the list unchanged.
  if (highest != nullptr && rank.level <= highest->level) {
    broken_invariant(fmt::format("lock order broken: taking \"{}\" (rank {}) while holding \"{}\" (rank {})",
                                 rank.name, rank.level, highest->name, highest->level));
  }
  ranks.push_back(&rank);
}

void rank_released(const LockRank& rank) noexcept {
  auto& ranks = held();
  for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
    if (*it == &rank) {
      // A reverse iterator's base is one element further on, so stepping once first makes it name
      // the matched entry.
      ranks.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace kiv::detail
