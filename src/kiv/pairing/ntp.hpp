// The ceremony clock: the system clock corrected by an offset measured with SNTP (never applied to the OS
// clock). One offset cache behind a process-wide lock; while a
// measurement runs every other caller waits for it and then uses its value, so concurrent callers never
// measure twice. The measurement blocks (up to 1.5 s per server plus name resolution): tasks of a runtime use
// the _async forms, which run it on the probe's own thread and wait without holding a worker.
// KIV_NTP_SERVER picks the server ("off" disables). Whether a clock is corrected at all is its user's choice
// (CeremonyClock), made per network host, never process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kiv/runtime/runtime.hpp"

namespace kiv::pairing {

inline constexpr uint64_t kNtpEraOffset = 2208988800ULL;
inline constexpr std::chrono::seconds kNtpCacheLifetime{900};
inline constexpr std::chrono::milliseconds kSntpTimeLimit{1500};

// Where a ceremony clock reads the time: the system clock corrected by SNTP, or the system clock alone (a host
// bound to loopback, whose peers share its clock, never probes).
enum class CeremonyClock { Sntp, System };

uint64_t local_unix_secs();
// local_unix_secs plus the cached offset, saturating at 0 and at the largest value; System: local_unix_secs,
// with neither the cache nor a probe.
uint64_t corrected_now(CeremonyClock clock = CeremonyClock::Sntp);
int64_t ntp_offset();
// The same for tasks: a fresh cached offset at once; otherwise the measurement runs on the probe thread (or
// the one under way is joined) and the task waits for it. A cancelled wait yields the offset cached so far.
runtime::Task<uint64_t> corrected_now_async(CeremonyClock clock = CeremonyClock::Sntp);
runtime::Task<int64_t> ntp_offset_async();
std::optional<int64_t> measure_ntp_offset();
// One SNTP exchange with `server` ("host:port"); only a datagram from that address is accepted.
std::optional<uint64_t> sntp_query(const std::string& server, std::chrono::milliseconds limit);
std::optional<uint64_t> sntp_parse(std::span<const uint8_t> reply);

}  // namespace kiv::pairing
