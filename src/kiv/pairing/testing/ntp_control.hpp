// The ceremony clock's process-wide state, as the tests set it between cases.
#pragma once

#include <chrono>

namespace kiv::pairing::testing {

// Forgets the cached offset so the next call measures again (tests change the server between cases). Waits
// for a measurement under way to end first.
void ntp_cache_reset();
// The per-server limit of later measurements (kSntpTimeLimit until changed).
void set_sntp_time_limit(std::chrono::milliseconds limit);

}  // namespace kiv::pairing::testing
