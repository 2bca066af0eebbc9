// Handling of secret bytes: wiping that the compiler cannot drop, and comparison in time independent of
// where the inputs differ.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kiv::crypto {

void wipe(std::span<uint8_t> bytes);
// Wipes the whole buffer of a text, its spare capacity too (a short text lives inside the object), and
// leaves it empty.
void wipe(std::string& text);

// Wipes a text when the scope ends, on every way out: for a secret held across early returns, as in a
// coroutine that gives up at any step.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

// Equal sizes and equal bytes; the time depends only on the sizes.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kiv::crypto
