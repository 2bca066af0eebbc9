// Wall-clock readings in Unix time; a clock before 1970 is a broken invariant.
#pragma once

#include <cstdint>

namespace kiv {

// Milliseconds since the Unix epoch; throws BrokenInvariant("system clock before UNIX epoch") before it.
uint64_t unix_millis();
uint64_t unix_seconds();

}  // namespace kiv
