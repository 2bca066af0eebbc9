// A ceremony connection over an in-memory duplex pipe: the initiator's end opens the one stream, the
// responder's end accepts it, and each reports the key it was given for its peer (any 32 bytes, so a test
// can hand in one that is not a valid point).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include "kiv/pairing/ceremony_link.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::pairing::testing {

// {initiator's connection, responder's connection}.
std::pair<std::unique_ptr<PairingConn>, std::unique_ptr<PairingConn>> memory_pairing_link(
    runtime::Executor ex, const std::array<uint8_t, 32>& initiator_key, const std::array<uint8_t, 32>& responder_key);

}  // namespace kiv::pairing::testing
