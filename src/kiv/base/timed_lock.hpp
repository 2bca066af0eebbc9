// What a traced event measures: how long a lock was waited for, and how long a step took. Both read the clock
// only while the wedge trace is on (and then answer 0), so a traced event runs the same steps either way and
// its trace function, which writes nothing while the trace is off, decides what goes out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"

namespace kiv {

// Started at construction while the trace is on.
class TraceTimer {
 public:
  TraceTimer() {
    if (wedge_trace_enabled()) start_ = std::chrono::steady_clock::now();
  }
  // Whole microseconds since the start; 0 with the trace off.
  uint64_t micros() const { return start_ ? micros_since(*start_) : 0; }

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// Holds `mu` from construction (until unlock()) and keeps how long the wait for it lasted.
template <class Mutex>
class TimedLock {
 public:
  explicit TimedLock(Mutex& mu) : lock_(take(mu)) {}
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

  uint64_t waited_us() const { return waited_us_; }
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<Mutex> take(Mutex& mu) {
    const TraceTimer wait;
    std::unique_lock<Mutex> lock(mu);
    waited_us_ = wait.micros();
    return lock;
  }

  uint64_t waited_us_ = 0;  // set before lock_ is, by take()
  std::unique_lock<Mutex> lock_;
};

}  // namespace kiv
