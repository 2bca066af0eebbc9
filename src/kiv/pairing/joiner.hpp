// The joining side of pairing as a network host runs it for a "pair-join" request: reach a member (at the
// given address, else by rendezvous for up to 75 s), run the initiator ceremony under its 60 s limit, retry
// once against the previous step after a SPAKE2 or confirmation failure, then record the member's address,
// the subnet seed and the roster. Each record is a load-modify-save under the file's update lock, so a
// responder ceremony of the same node cannot lose these entries or have its own lost.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kiv/pairing/error.hpp"
#include "kiv/pairing/pair_timers.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::pairing {

struct PairJoinError {
  enum class Kind { NoSeedHolder, ConfirmFailed, Refused, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  std::string text;                     // NoSeedHolder, Other: the detail; UnknownSubnet: the subnet
  std::optional<uint64_t> retry_after;  // Refused: the seconds the responder named, none when it was busy

  static PairJoinError no_seed_holder(std::string why) { return {Kind::NoSeedHolder, std::move(why), {}}; }
  static PairJoinError confirm_failed() { return {Kind::ConfirmFailed, {}, {}}; }
  static PairJoinError refused(std::optional<uint64_t> secs) { return {Kind::Refused, {}, secs}; }
  static PairJoinError unknown_subnet(std::string name) { return {Kind::UnknownSubnet, std::move(name), {}}; }
  static PairJoinError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
  static PairJoinError other(std::string why) { return {Kind::Other, std::move(why), {}}; }
  bool operator==(const PairJoinError&) const = default;
};

// "no seed-holder found: {}", "pairing confirmation failed (wrong code?)", "rate-limited — retry in {}s",
// "responder busy with another ceremony", "responder holds no subnet '{}'",
// "TOTP step rejected — check this machine's clock", or the text alone.
std::string join_error_display(const PairJoinError& error);

// The success text "joined subnet '{}'", or the failure.
using PairJoinOutcome = std::expected<std::string, PairJoinError>;

PairJoinError join_error_from_pairing(const PairingError& error);

runtime::Task<std::expected<quic::Connection, PairJoinError>> dial_responder(
    runtime::Executor ex, quic::Endpoint endpoint, std::string subnet, std::optional<quic::EndpointAddr> responder,
    PairTimers timers);

runtime::Task<PairJoinOutcome> join_ceremony(runtime::Executor ex, quic::Endpoint endpoint, std::string subnet,
                                             std::string code, std::optional<quic::EndpointAddr> responder,
                                             PairTimers timers = {});

}  // namespace kiv::pairing
