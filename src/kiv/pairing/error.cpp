/*
 * Turns each error's kind into display text, putting in only the detail that kind uses. Nested
 * errors (a refusal, a failed SPAKE2 step, an endpoint error) supply their own to_string, and the
 * SPAKE2 text passes through PairingError without a prefix.
 */
#include "kiv/pairing/error.hpp"

#include <fmt/format.h>

namespace kiv::pairing {

std::string SpakeError::to_string() const {
  if (kind == Kind::ConfirmFailed) return "key confirmation failed \u2014 pairing aborted";
  return fmt::format("SPAKE2 handshake failed: {}", text);
}

std::string PairingError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("pairing wire io: {}", text);
    case Kind::Protocol: return fmt::format("pairing wire protocol error: {}", text);
    case Kind::Refused: return fmt::format("pairing refused: {}", refusal.to_string());
    case Kind::TotpWindow: return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::UnknownSubnet: return fmt::format("pairing rejected: unknown subnet {}", text);
    case Kind::Spake: return spake.to_string();
  }
  // Reached only if kind holds a value outside the enumerators, since each named case returns.
  return {};
}

std::string MeetError::to_string() const {
  if (kind == Kind::Endpoint) return fmt::format("rendezvous meet: {}", endpoint.to_string());
  return fmt::format("rendezvous meet protocol error: {}", text);
}

}  // namespace kiv::pairing
