// The ceremony clock: the system clock corrected by an offset measured with SNTP (never applied to the OS
// clock). An SntpClock keeps one offset behind its lock; while a measurement runs every other caller waits for
// it and then uses its value, so concurrent callers never measure twice. The measurement blocks (up to its
// limit, 1.5 s by default, per server plus name resolution): tasks of a runtime use the _async forms, which run
// it on the probe's own thread and wait without holding a worker. The process has one clock, which the free
// functions read; a test builds its own. KIV_NTP_SERVER picks the server ("off" disables). Whether a clock is
// corrected at all is its user's choice (CeremonyClock), made per network host, never process-wide.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/sync.hpp"

namespace kiv::pairing {

inline constexpr uint64_t kNtpEraOffset = 2208988800ULL;
inline constexpr std::chrono::seconds kNtpCacheLifetime{900};
inline constexpr std::chrono::milliseconds kSntpTimeLimit{1500};

// Where a ceremony clock reads the time: the system clock corrected by SNTP, or the system clock alone (a host
// bound to loopback, whose peers share its clock, never probes).
enum class CeremonyClock { Sntp, System };

class SntpClock : public std::enable_shared_from_this<SntpClock> {
 public:
  // `sntp_limit` bounds each server's exchange.
  static std::shared_ptr<SntpClock> make(std::chrono::milliseconds sntp_limit = kSntpTimeLimit);
  // The process's clock, never destroyed: a probe thread may still be measuring at exit.
  static SntpClock& process();

  // local_unix_secs plus the offset, saturating at 0 and at the largest value.
  uint64_t now();
  int64_t offset();
  // The same for tasks: a fresh cached offset at once; otherwise the measurement runs on the probe thread (or
  // the one under way is joined) and the task waits for it. A cancelled wait yields the offset cached so far.
  runtime::Task<uint64_t> now_async();
  runtime::Task<int64_t> offset_async();

 private:
  explicit SntpClock(std::chrono::milliseconds sntp_limit) : sntp_limit_(sntp_limit) {}
  bool fresh() const;
  void begin_measurement();
  int64_t run_measurement();

  const std::chrono::milliseconds sntp_limit_;
  // `measuring` is set from the moment a caller takes the measurement on until its value is in; callers that
  // come meanwhile wait on `done_` (threads) or in `waiters_` (tasks). The probe thread may outlive the runtime
  // of a waiting task, so it holds only revocable handles of the tasks' notifications.
  std::mutex mu_;
  std::condition_variable done_;
  int64_t offset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> measured_at_;
  bool measuring_ = false;
  std::vector<runtime::RevocableNotify::Handle> waiters_;
};

uint64_t local_unix_secs();
// Sntp: the process clock's now(); System: local_unix_secs, with neither the cache nor a probe.
uint64_t corrected_now(CeremonyClock clock = CeremonyClock::Sntp);
runtime::Task<uint64_t> corrected_now_async(CeremonyClock clock = CeremonyClock::Sntp);
// One measurement, with no cache: the first server that answers within `limit`.
std::optional<int64_t> measure_ntp_offset(std::chrono::milliseconds limit = kSntpTimeLimit);
// One SNTP exchange with `server` ("host:port"); only a datagram from that address is accepted.
std::optional<uint64_t> sntp_query(const std::string& server, std::chrono::milliseconds limit);
std::optional<uint64_t> sntp_parse(std::span<const uint8_t> reply);

}  // namespace kiv::pairing
