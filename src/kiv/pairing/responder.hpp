// A member's side of the pairing ceremony: it reads the joiner's Hello, refuses unknown subnets (each one
// counted as a failure of the unknown names' gate) and subnets the limiter holds back, checks the joiner's step against its own,
// derives the code from the stored seed at the Hello's step, runs the SPAKE2 exchange and key confirmation,
// and on success sends the seed, the epoch and the roster of the subnet. Once admitted, every end counts:
// finish_ok on success, finish_failed (with `now`) otherwise. It reads its stores only and writes nothing
// to disk. The caller holds the rate limiter (and with it the one-ceremony gate) for the whole run and
// bounds it with kCeremonyTimeLimit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kiv/pairing/ceremony_limits.hpp"
#include "kiv/pairing/ceremony_link.hpp"
#include "kiv/pairing/frame.hpp"
#include "kiv/pairing/ratelimit.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::pairing {

struct ResponderOutcome {
  std::string joiner_hex;  // 64 lowercase hex digits
  std::string subnet;      // as the Hello named it
  std::optional<Intro> intro;
  bool operator==(const ResponderOutcome&) const = default;
};

// `now` is the ceremony clock when the ceremony started. Accepting the stream and reading the Hello must
// finish within `hello_timeout`, else Io "no Hello within {}" and nothing is counted.
Task<std::expected<ResponderOutcome, PairingError>> run_responder(PairingConn& conn, proto::NodeIdentity own,
                                                                  const store::SubnetStore& subnets,
                                                                  const store::RosterStore& roster,
                                                                  RateLimiter& limiter, uint64_t now,
                                                                  std::chrono::milliseconds hello_timeout = kHelloTimeout);

}  // namespace kiv::pairing
