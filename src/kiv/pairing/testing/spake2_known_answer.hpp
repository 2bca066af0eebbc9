// SPAKE2 started with a secret scalar of the test's choosing, for known-answer cases.
#pragma once

#include "kiv/pairing/spake2_scalar.hpp"

namespace kiv::pairing::testing {

using detail::spake2_start_with_scalar;

}  // namespace kiv::pairing::testing
