// Inside the ceremony clock: the offset cache and the per-server SNTP limit, for ntp.cpp and for the testing
// library, which resets them between cases. No other code includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "kiv/runtime/sync.hpp"

namespace kiv::pairing::detail {

// `measuring` is set from the moment a caller takes the measurement on until its value is in; callers that
// come meanwhile wait on `done` (threads) or in `waiters` (tasks). The probe thread may outlive the runtime of a
// waiting task, so it holds only revocable handles of the tasks' notifications.
struct OffsetCache {
  std::mutex mu;
  std::condition_variable done;
  int64_t offset = 0;
  std::optional<std::chrono::steady_clock::time_point> measured_at;
  bool measuring = false;
  std::vector<runtime::RevocableNotify::Handle> waiters;
};

// The process's one cache.
OffsetCache& offset_cache();
// The per-server limit of a measurement, in milliseconds (kSntpTimeLimit).
std::atomic<int64_t>& sntp_limit_ms();

}  // namespace kiv::pairing::detail
