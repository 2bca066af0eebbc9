/*
 * Resets the clock state under the cache's lock; the wait releases that lock, so a running
 * measurement can finish and clear its flag.
 */
#include "kiv/pairing/testing/ntp_control.hpp"

#include <mutex>

#include "kiv/pairing/ntp_cache.hpp"

namespace kiv::pairing::testing {

void ntp_cache_reset() {
  detail::OffsetCache& c = detail::offset_cache();
  std::unique_lock lock(c.mu);
  c.done.wait(lock, [&] { return !c.measuring; });
  c.measured_at.reset();
  c.offset = 0;
}

void set_sntp_time_limit(std::chrono::milliseconds limit) { detail::sntp_limit_ms().store(limit.count()); }

}  // namespace kiv::pairing::testing
