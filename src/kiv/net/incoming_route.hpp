// Routing of the connections the network host's endpoint accepts, by their ALPN label: a pairing connection
// goes to a responder ceremony and is never registered; a node connection must pass the seed proof, bounded
// on this side too, and is then handed to the host to register. The accept loop and one task per incoming
// connection run on the host's runtime; nothing here holds a lock.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "kiv/net/seed_proof_gate.hpp"
#include "kiv/pairing/pair_timers.hpp"
#include "kiv/pairing/responder_host.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::net {

// What the accept loop hands every pairing connection to.
struct PairingRoute {
  proto::NodeIdentity own;
  std::shared_ptr<pairing::CeremonyGate> gate;
  std::shared_ptr<pairing::PairTimersCell> timers;
};

// Registers a node connection with the subnets its peer proved; called on the runtime.
using RegisterNodeConn = std::function<void(quic::Connection conn, std::set<std::string> proven)>;

// Accepts until the endpoint closes, each incoming connection routed on a task of its own.
runtime::Task<void> accept_loop(quic::Endpoint endpoint, runtime::Executor ex,
                                std::shared_ptr<const SeedProofGate> seed_proof, PairingRoute pairing,
                                RegisterNodeConn register_node);

}  // namespace kiv::net
