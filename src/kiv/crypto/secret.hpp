// Handling of secret bytes: wiping that the compiler cannot drop, and comparison in time independent of
// where the inputs differ.
#pragma once

#include <cstdint>
#include <span>

namespace kiv::crypto {

void wipe(std::span<uint8_t> bytes);

// Equal sizes and equal bytes; the time depends only on the sizes.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kiv::crypto
