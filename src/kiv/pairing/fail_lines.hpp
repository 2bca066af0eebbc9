// Diagnostic lines about attempts that peers can repeat at will (failed ceremonies, probes that went wrong): at
// most kFailLinesBurst at once and kFailLinesPerSecond a second after that, so a stranger's flood writes a
// bounded amount to stderr; what was held back is counted in the next line written. Text a peer sent is cut
// to kClipChars characters and its control characters escaped before it gets here (fail_text). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace kiv::pairing {

inline constexpr double kFailLinesPerSecond = 5;
inline constexpr double kFailLinesBurst = 10;

// A failure's text as such lines quote it: cut to 256 characters and "…", control characters escaped.
std::string fail_text(std::string_view text);

class FailLines {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes `line` on stderr, followed by " (N more not shown)" when N lines were held back since the last
  // one written; or holds it back when the budget is spent. Whether it was written.
  bool write(std::string_view line, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  double tokens_ = kFailLinesBurst;
  Clock::time_point filled_{};
  bool started_ = false;
  uint64_t held_ = 0;
};

}  // namespace kiv::pairing
