// Byte views of text, so hashes and MACs take std::string data without copies or casts at each call.
// Header-only; the view borrows the text and must not outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::crypto {

inline std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace kiv::crypto
