/*
 * Turns steady-clock spans and millisecond durations into unsigned counts or short text, with
 * negative input clamped to zero before the cast, which would otherwise wrap to a huge number.
 */
#include "kiv/base/duration.hpp"

#include <fmt/format.h>

namespace kiv {

uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return us.count() < 0 ? 0 : static_cast<uint64_t>(us.count());
}

uint64_t whole_seconds(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

std::string duration_text(std::chrono::milliseconds d, DurationStyle style) {
  const uint64_t ms = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  if (style == DurationStyle::WholeUnit) return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps the place value: 1050 ms gives "050", stripped to "05", hence
  // "1.05s". The remainder is nonzero here, so stripping stops at a digit.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace kiv
