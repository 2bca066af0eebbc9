// Time limits of one pairing ceremony. The callers (the pair host's joiner and responder) bound each
// attempt with the ceremony limit; the responder also bounds the wait for the joiner's Hello, so a peer
// that opens a connection and sends nothing cannot hold the one-ceremony gate for the whole minute.
#pragma once

#include <chrono>

namespace kiv::pairing {

inline constexpr std::chrono::seconds kCeremonyTimeLimit{60};
inline constexpr std::chrono::milliseconds kHelloTimeout{10000};

}  // namespace kiv::pairing
