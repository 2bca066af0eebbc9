// Reading and writing pairing frames on a ceremony stream, the refusal (an Abort, then the end of this
// side's sending), and the peer identity of a ceremony connection. A length from the wire is checked before
// anything is allocated; a body is held in one buffer of exactly its length (at most 64 KiB).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "kiv/pairing/ceremony_link.hpp"
#include "kiv/pairing/frame.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::pairing {

Task<std::expected<PairingFrame, PairingError>> read_pairing_frame(PairingStream& stream);
// Writes the length and the body; a body above the limit is left for the peer's reader to refuse.
Task<std::expected<void, PairingError>> write_pairing_frame(PairingStream& stream, std::span<const uint8_t> body);
// abort_frame(reason, value), then, when that write succeeded, the end of the sending half (its result is
// not looked at).
Task<std::expected<void, PairingError>> send_refusal(PairingStream& stream, AbortReason reason, uint64_t value);

// Protocol "invalid remote id: {}" when the authenticated key is not an Ed25519 point.
std::expected<proto::NodeIdentity, PairingError> remote_node_identity(const PairingConn& conn);

}  // namespace kiv::pairing
