// Inside SPAKE2: a start with a given secret scalar, for the testing library's known-answer cases. No other code
// includes this.
#pragma once

#include <cstdint>
#include <span>

#include "kiv/pairing/spake2.hpp"

namespace kiv::pairing::detail {

// As spake2_start with `scalar` (32 bytes little-endian, below L) in place of a random one.
Spake2Start spake2_start_with_scalar(Spake2Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                                     std::span<const uint8_t> id_b, std::span<const uint8_t, 32> scalar);

}  // namespace kiv::pairing::detail
