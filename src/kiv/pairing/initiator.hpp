// The joining machine's side of the pairing ceremony: on a connection to a member, it introduces itself
// (Hello), runs the SPAKE2 exchange and key confirmation, and receives the subnet seed, epoch and roster.
// It writes only into the stores it is lent, and only after the Seed arrived; saving them is the caller's
// job, as is the time limit (kCeremonyTimeLimit). One task runs it; no lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kiv/pairing/ceremony_link.hpp"
#include "kiv/pairing/frame.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::pairing {

// `now` is the ceremony clock when the attempt began; `step_back` is 0, or 1 on a retry against the
// previous step (the Hello's step never goes below 0). A subnet the store already holds keeps its seed and
// epoch; the roster payload is applied all the same.
Task<std::expected<void, PairingError>> run_initiator(PairingConn& conn, proto::NodeIdentity own, std::string subnet,
                                                      std::string code, store::SubnetStore& subnets,
                                                      store::RosterStore& roster, uint64_t now, uint64_t step_back,
                                                      std::optional<Intro> intro);

}  // namespace kiv::pairing
