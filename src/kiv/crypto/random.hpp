// Bytes from the kernel's cryptographic random source (getrandom(2)). Thread-safe; a failure of the source
// is a broken invariant, since nothing sound can go on without it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kiv::crypto {

void random_bytes(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace kiv::crypto
