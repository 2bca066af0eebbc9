// The errors of the pairing ceremony (`PairingError`, with the SPAKE2 step's `SpakeError`) and of the
// rendezvous meet (`MeetError`), each with its fixed display text.
#pragma once

#include <string>

#include "kiv/pairing/ratelimit.hpp"
#include "kiv/quic/node_endpoint.hpp"

namespace kiv::pairing {

struct SpakeError {
  enum class Kind { ConfirmFailed, Handshake };
  Kind kind = Kind::ConfirmFailed;
  std::string text;  // Handshake: "bad side", "corrupt message" or "invalid length"

  static SpakeError confirm_failed() { return {Kind::ConfirmFailed, {}}; }
  static SpakeError handshake(std::string why) { return {Kind::Handshake, std::move(why)}; }
  // "key confirmation failed — pairing aborted", "SPAKE2 handshake failed: {}"
  std::string to_string() const;
  bool operator==(const SpakeError&) const = default;
};

struct PairingError {
  enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Spake };
  Kind kind = Kind::Io;
  std::string text;         // Io, Protocol: the detail; UnknownSubnet: the subnet name
  RateDecision refusal;     // Refused: Busy or RateLimited
  SpakeError spake;         // Spake

  static PairingError io(std::string t) { return {Kind::Io, std::move(t), {}, {}}; }
  static PairingError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
  static PairingError refused(RateDecision d) { return {Kind::Refused, {}, d, {}}; }
  static PairingError totp_window() { return {Kind::TotpWindow, {}, {}, {}}; }
  static PairingError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}, {}}; }
  static PairingError spake_failed(SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}", or the
  // SpakeError's own text.
  std::string to_string() const;
  bool operator==(const PairingError&) const = default;
};

struct MeetError {
  enum class Kind { Endpoint, Protocol };
  Kind kind = Kind::Protocol;
  quic::EndpointError endpoint;  // Endpoint
  std::string text;              // Protocol

  static MeetError from_endpoint(quic::EndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
  static MeetError protocol(std::string t) { return {Kind::Protocol, {}, std::move(t)}; }
  // "rendezvous meet: {}" around the endpoint error, "rendezvous meet protocol error: {}"
  std::string to_string() const;
};

}  // namespace kiv::pairing
