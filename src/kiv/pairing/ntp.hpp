// The ceremony clock: the system clock corrected by an offset measured with SNTP (never applied to the OS
// clock). One process-wide probe switch (atomic) and one offset cache behind a process-wide lock, held during
// a measurement so concurrent callers never measure twice. KIV_NTP_SERVER picks the server ("off" disables).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kiv::pairing {

inline constexpr uint64_t kNtpEraOffset = 2208988800ULL;
inline constexpr std::chrono::seconds kNtpCacheLifetime{900};
inline constexpr std::chrono::milliseconds kSntpTimeLimit{1500};

void set_ntp_enabled(bool enabled);
bool ntp_enabled();

uint64_t local_unix_secs();
// local_unix_secs plus the cached offset, saturating at 0 and at the largest value.
uint64_t corrected_now();
int64_t ntp_offset();
std::optional<int64_t> measure_ntp_offset();
// One SNTP exchange with `server` ("host:port"); only a datagram from that address is accepted.
std::optional<uint64_t> sntp_query(const std::string& server, std::chrono::milliseconds limit);
std::optional<uint64_t> sntp_parse(std::span<const uint8_t> reply);

// Forgets the cached offset so the next call measures again (tests change the server between cases).
void ntp_cache_reset();

}  // namespace kiv::pairing
