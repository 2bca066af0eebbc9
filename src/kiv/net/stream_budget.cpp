#include "kiv/net/stream_budget.hpp"

#include "kiv/net/stream_log.hpp"

namespace kiv::net {

size_t StreamLogBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void StreamLogBudget::kept(uint64_t stamp, size_t bytes, bool front, const std::weak_ptr<StreamLog>& log) {
  std::lock_guard lock(mu_);
  held_ += bytes;
  if (front) fronts_.emplace(stamp, log);
}

void StreamLogBudget::dropped(uint64_t stamp, size_t bytes, std::optional<uint64_t> next_front,
                              const std::weak_ptr<StreamLog>& log) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  fronts_.erase(stamp);
  if (next_front) fronts_.emplace(*next_front, log);
}

void StreamLogBudget::released(std::optional<uint64_t> front, size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  if (front) fronts_.erase(*front);
}

void StreamLogBudget::trim() {
  for (;;) {
    std::shared_ptr<StreamLog> victim;
    uint64_t stamp = 0;
    {
      std::lock_guard lock(mu_);
      if (held_ <= limit_ || fronts_.empty()) return;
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
