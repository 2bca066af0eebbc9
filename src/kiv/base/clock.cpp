/*
 * Reads the system clock in milliseconds and derives seconds from that by integer division, so
 * both readings share one check for negative time.
 */
#include "kiv/base/clock.hpp"

#include <chrono>

#include "kiv/base/invariant.hpp"

namespace kiv {

uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) broken_invariant("system clock before UNIX epoch");
  return static_cast<uint64_t>(ms);
}

uint64_t unix_seconds() { return unix_millis() / 1000; }

}  // namespace kiv
