#include "kiv/net/stream_budget.hpp"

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

size_t StreamLogBudget::slack_locked(size_t kept_free) const { return mapped_ - held_.packed + kept_free; }

size_t StreamLogBudget::slab_slack() const {
  std::lock_guard lock(mu_);
  return slack_locked(HugeSlab::kept_free_bytes());
}

void StreamLogBudget::kept(uint64_t stamp, ChunkCharge charge, bool front, const std::weak_ptr<StreamLog>& log) {
  std::lock_guard lock(mu_);
  held_ += charge;
  if (front) fronts_.emplace(stamp, log);
}

void StreamLogBudget::dropped(uint64_t stamp, ChunkCharge charge, std::optional<uint64_t> next_front,
                              const std::weak_ptr<StreamLog>& log) {
  std::lock_guard lock(mu_);
  held_ -= charge;
  fronts_.erase(stamp);
  if (next_front) fronts_.emplace(*next_front, log);
}

void StreamLogBudget::released(std::optional<uint64_t> front, ChunkCharge charge) {
  std::lock_guard lock(mu_);
  held_ -= charge;
  if (front) fronts_.erase(*front);
}

// A slab taken from the kept free ones adds no slack; a fresh one adds its whole size until it is filled.
bool StreamLogBudget::slab_room() const {
  std::lock_guard lock(mu_);
  const size_t kept_free = HugeSlab::kept_free_bytes();
  if (kept_free >= HugeSlab::kSize) return true;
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
  for (;;) {
    std::shared_ptr<StreamLog> victim;
    uint64_t stamp = 0;
    {
      std::lock_guard lock(mu_);
      if (held_.cost <= limit_ || fronts_.empty()) return;
      auto oldest = fronts_.begin();
      stamp = oldest->first;
      victim = oldest->second.lock();
      if (!victim) {
        // A log on its way out; its release takes its bytes.
        fronts_.erase(oldest);
        continue;
      }
    }
    // The front may have moved since (another trim, the count bound): then the map has moved with it.
    victim->drop_oldest_if(stamp);
  }
}

}  // namespace kiv::net
