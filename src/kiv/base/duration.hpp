// Durations: the time since a steady-clock reading, and a duration as the text a message shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kiv {

// Whole microseconds from `start` to now on the steady clock.
uint64_t micros_since(std::chrono::steady_clock::time_point start);

// Whole seconds of `d`, rounded down; a negative duration is 0.
uint64_t whole_seconds(std::chrono::milliseconds d);

enum class DurationStyle {
  // The shortest text with a unit: 10000 ms "10s", 1500 ms "1.5s", 250 ms "250ms".
  Decimal,
  // Seconds when whole, else milliseconds: 10000 ms "10s", 1500 ms "1500ms", 0 ms "0s".
  WholeUnit,
};

std::string duration_text(std::chrono::milliseconds d, DurationStyle style = DurationStyle::Decimal);

}  // namespace kiv
