// Shared set-up of the pairing tests: the tests' runtime fixture, and byte helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/runtime/runtime.hpp"
#include "support/test_runtime.hpp"

namespace kiv::pairing::testing {

using namespace std::chrono_literals;
using runtime::Task;

class RuntimeTest : public testing_support::RuntimeFixture {};

// "00 0a ff" -> {0x00, 0x0a, 0xff}; blanks are ignored.
inline std::vector<uint8_t> hex_bytes(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    // Only digits and lowercase a to f count as hex. Other characters, uppercase letters included,
    // are skipped just like blanks.
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // hi holds the first digit of a pair, or -1 between pairs. For "0a", hi is 0 and v is 10,
      // which gives 0x0a.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left without a partner is dropped: "0a f" yields just 0x0a.
  return out;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> text_field(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(4 + s.size());
  // Writes the length as four bytes, highest first, ahead of the text: "lab" becomes 00 00 00 03
  // 6c 61 62.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(s.size() >> shift));
  for (char c : s) out.push_back(static_cast<uint8_t>(c));
  return out;
}

}  // namespace kiv::pairing::testing
