// The time limits and the clock of one network host's pair host, shared by its joiner, responder and meet
// supervisor. Each
// task reads them when it starts; tests shorten the long ones through PairTimersCell::set (never through an
// environment variable).
#pragma once

#include <chrono>
#include <mutex>

#include "kiv/pairing/ceremony_limits.hpp"
#include "kiv/pairing/meet.hpp"
#include "kiv/pairing/ntp.hpp"

namespace kiv::pairing {

struct PairTimers {
  std::chrono::milliseconds ceremony_limit = kCeremonyTimeLimit;        // each attempt, both sides
  std::chrono::milliseconds retry_pause{1200};                          // before the joiner's retry
  std::chrono::milliseconds rendezvous_give_up{75000};                  // the joiner's search
  std::chrono::milliseconds rendezvous_pass_pause{500};                 // between its passes
  std::chrono::milliseconds probe_limit = kMeetProbeLimit;              // one probe
  std::chrono::milliseconds joiner_close_wait{10000};                   // the responder's wait after a ceremony
  std::chrono::milliseconds meet_close_wait = kMeetCloseWait;           // a member's wait after an answer
  std::chrono::milliseconds hello_timeout = kHelloTimeout;              // the responder's wait for the Hello
  CeremonyClock clock = CeremonyClock::Sntp;                            // where the TOTP steps read the time
};

class PairTimersCell {
 public:
  PairTimers get() const {
    std::lock_guard lock(mu_);
    return timers_;
  }
  void set(const PairTimers& timers) {
    std::lock_guard lock(mu_);
    timers_ = timers;
  }

 private:
  mutable std::mutex mu_;
  PairTimers timers_;
};

}  // namespace kiv::pairing
