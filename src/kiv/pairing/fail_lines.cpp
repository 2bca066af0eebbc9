/*
 * Limits diagnostic lines with a token bucket: each written line costs one token, and elapsed time
 * earns tokens back up to the burst.
 */
#include "kiv/pairing/fail_lines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/clip.hpp"
#include "kiv/base/diag.hpp"

namespace kiv::pairing {

std::string fail_text(std::string_view text) { return escape_control(clip_text(text)); }

bool FailLines::write(std::string_view line, Clock::time_point now) {
  uint64_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (started_ && now > filled_) {
      const std::chrono::duration<double> since = now - filled_;
      // From an empty bucket, 0.2 s at 5 per second earns one token, while 3 s would earn 15 and
      // is capped at 10.
      tokens_ = std::min(kFailLinesBurst, tokens_ + since.count() * kFailLinesPerSecond);
    }
    // Once started, filled_ only moves forward, so an older now cannot earn the same interval
    // twice.
    if (!started_ || now > filled_) filled_ = now;
    started_ = true;
    if (tokens_ < 1) {
      ++held_;
      return false;
    }
    tokens_ -= 1;
    held = std::exchange(held_, 0);
  }
  if (held == 0) {
    diag_line(line);
  } else {
    diag_line(fmt::format("{} ({} more not shown)", line, held));
  }
  return true;
}

}  // namespace kiv::pairing
