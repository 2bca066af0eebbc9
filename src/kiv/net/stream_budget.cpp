/*
 * Keeps running totals of what the logs' chunks cost, for the host and for each party, and picks
 * what to drop once they pass the limit. Logs report their chunks through kept(), dropped() and
 * released(); trim() chooses a log from the fronts these maintain and calls it with the budget
 * unlocked, and the log's own dropped() reports then shrink the totals that the next round looks
 * at. Slab memory is counted beside this, and slab_room() weighs it against the kept bytes.
 */
#include "kiv/net/stream_budget.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/net/stream_log.hpp"
#include "kiv/platform/huge_slab.hpp"

namespace kiv::net {

using platform::HugeSlab;

size_t StreamLogBudget::held() const {
  std::lock_guard lock(mu_);
  return held_.cost;
}

size_t StreamLogBudget::data_held() const {
  std::lock_guard lock(mu_);
  return held_.bytes;
}

// With 6 MiB mapped, 5 MiB of it filled by chunks, and 2 MiB kept free, the slack is 3 MiB.
size_t StreamLogBudget::slack_locked(size_t kept_free) const { return mapped_ - held_.packed + kept_free; }

size_t StreamLogBudget::slab_slack() const {
  std::lock_guard lock(mu_);
  return slack_locked(HugeSlab::kept_free_bytes());
}

size_t StreamLogBudget::held_by(const std::string& party) const {
  std::lock_guard lock(mu_);
  auto it = parties_.find(party);
  return it == parties_.end() ? 0 : it->second.cost;
}

void StreamLogBudget::kept(const std::string& party, uint64_t stamp, ChunkCharge charge, bool front,
                           const std::weak_ptr<StreamLog>& log) {
  std::lock_guard lock(mu_);
  held_ += charge;
  over_.store(held_.cost > limit_, std::memory_order_relaxed);
  Party& p = parties_[party];
  p.cost += charge.cost;
  // Only a log's oldest chunk is listed; a later one just adds to the cost until dropped() names
  // it as the next front.
  if (front) p.fronts.emplace(stamp, log);
  check_locked();
}

void StreamLogBudget::dropped(const std::string& party, uint64_t stamp, ChunkCharge charge,
                              std::optional<uint64_t> next_front, const std::weak_ptr<StreamLog>& log) {
  std::lock_guard lock(mu_);
  held_ -= charge;
  over_.store(held_.cost > limit_, std::memory_order_relaxed);
  auto it = parties_.find(party);
  if (it == parties_.end()) broken_invariant(fmt::format("stream log bytes of {} dropped that were not kept", party));
  it->second.cost -= charge.cost;
  it->second.fronts.erase(stamp);
  if (next_front) it->second.fronts.emplace(*next_front, log);
  if (it->second.cost == 0 && it->second.fronts.empty()) parties_.erase(it);
  check_locked();
}

void StreamLogBudget::released(const std::string& party, std::optional<uint64_t> front, ChunkCharge charge) {
  std::lock_guard lock(mu_);
  held_ -= charge;
  over_.store(held_.cost > limit_, std::memory_order_relaxed);
  auto it = parties_.find(party);
  if (it == parties_.end()) {
    // A log that keeps nothing may find its party already erased; only a cost without a party
    // means the count is off.
    if (charge.cost != 0) broken_invariant(fmt::format("stream log bytes of {} released that were not kept", party));
    return;
  }
  it->second.cost -= charge.cost;
  if (front) it->second.fronts.erase(*front);
  if (it->second.cost == 0 && it->second.fronts.empty()) parties_.erase(it);
  check_locked();
}

void StreamLogBudget::check_locked() const {
#if KIV_CHECKS  // the walker: see invariant.hpp
  size_t sum = 0;
  for (const auto& [party, p] : parties_) sum += p.cost;
  if (sum != held_.cost)
    broken_invariant(fmt::format("stream log budget: parties hold {}, counted {}", sum, held_.cost));
#endif
}

// A slab taken from the kept free ones adds no slack; a fresh one adds its whole size until it is filled.
bool StreamLogBudget::slab_room() const {
  std::lock_guard lock(mu_);
  const size_t kept_free = HugeSlab::kept_free_bytes();
  if (kept_free >= HugeSlab::kSize) return true;
  // With 64 MiB of chunks kept the bound is 4 + 64/16 = 8 MiB, and the new slab counts against it
  // in full.
  return slack_locked(kept_free) + HugeSlab::kSize <= kSlabSlackFloor + held_.bytes / kSlabSlackShare;
}

void StreamLogBudget::slab_mapped(size_t bytes) {
  std::lock_guard lock(mu_);
  mapped_ += bytes;
}

void StreamLogBudget::slab_unmapped(size_t bytes) {
  std::lock_guard lock(mu_);
  mapped_ -= bytes;
}

void StreamLogBudget::trim() {
  // Logs whose oldest chunk a subscriber has yet to take: they keep it, and the next oldest elsewhere goes.
  std::vector<std::weak_ptr<StreamLog>> pinned;
  // Two weak pointers share an owner when neither orders before the other, which needs no lock()
  // and holds for expired logs too.
  const auto usable = [&](const std::weak_ptr<StreamLog>& log) {
    return std::ranges::none_of(pinned, [&](const std::weak_ptr<StreamLog>& p) {
      return !p.owner_before(log) && !log.owner_before(p);
    });
  };
  for (;;) {
    // Declared outside the locked block: if this turns out to be the last reference, the log's
    // destructor calls released(), which takes mu_ itself.
    std::shared_ptr<StreamLog> victim;
    uint64_t stamp = 0;
    {
      std::lock_guard lock(mu_);
      if (held_.cost <= limit_) return;
      Party* most = nullptr;
      std::map<uint64_t, std::weak_ptr<StreamLog>>::iterator most_front;
      for (auto& [party, p] : parties_) {
        // Fronts are ordered by stamp, so the first usable one is the party's oldest chunk that
        // may go.
        auto front = p.fronts.begin();
        while (front != p.fronts.end() && !usable(front->second)) ++front;
        if (front == p.fronts.end()) continue;
        // Ties go to the party with the oldest chunk.
        if (!most || p.cost > most->cost || (p.cost == most->cost && front->first < most_front->first)) {
          most = &p;
          most_front = front;
        }
      }
      if (!most) return;
      stamp = most_front->first;
      victim = most_front->second.lock();
      // Erased so that the next round does not pick it again; released() erasing the same stamp
      // later finds nothing, which does no harm.
      if (!victim) {
        // A log on its way out; its release takes its bytes.
        most->fronts.erase(most_front);
        continue;
      }
    }
    // The front may have moved since (another trim, the count bound): then the map has moved with it.
    if (!victim->drop_oldest_if(stamp)) pinned.push_back(victim);
  }
}

}  // namespace kiv::net
