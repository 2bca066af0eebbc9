// A QUIC connection of ALPN "kiv-core/pair/0" as a ceremony connection. A responder host that is busy with
// another ceremony closes a new connection with code 1 and reason "pairing busy"; every failure of this
// connection that carries that close is turned into the refusal it stands for, so a joiner turned away
// reports "responder busy", not a transport error.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "kiv/pairing/ceremony_link.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::pairing {

inline constexpr uint64_t kPairingBusyCode = 1;
inline constexpr std::string_view kPairingBusyReason = "pairing busy";

// Refused(Busy) for a close by the peer with code 1 and reason "pairing busy", during or after the
// handshake; nullopt for any other error.
std::optional<PairingError> pairing_refusal_from_close(const quic::QuicError& error);

LinkError link_error_from_quic(const quic::QuicError& error);

std::unique_ptr<PairingConn> quic_pairing_conn(quic::Connection conn);

}  // namespace kiv::pairing
