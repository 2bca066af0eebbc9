#include "kiv/net/incoming_route.hpp"

#include <optional>
#include <utility>

#include "kiv/mesh/exchange.hpp"
#include "kiv/pairing/labels.hpp"
#include "kiv/quic/node_endpoint.hpp"

namespace kiv::net {

namespace {

runtime::Task<void> handle_incoming(quic::Incoming incoming, SeedProofInputs proof_inputs, PairingRoute pairing,
                                   RegisterNodeConn register_node) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return;
  if (conn->alpn() == pairing::kPairAlpn) {
    // A ceremony, never node traffic: the connection is not registered.
    co_await pairing::respond_ceremony(*conn, pairing.own, pairing.gate, pairing.timers->get());
    co_return;
  }
  // The acceptor's exchange is bounded too, so a dialer that stalls cannot hold the connection open.
  auto proven = co_await pass_seed_proof(*conn, mesh::ProofRole::Acceptor, std::move(proof_inputs),
                                         mesh::kAcceptorExchangeLimit);
  if (!proven) co_return;
  register_node(*conn, std::move(*proven));
}

}  // namespace

runtime::Task<void> accept_loop(quic::Endpoint endpoint, runtime::Executor ex,
                                std::shared_ptr<const SeedProofGate> seed_proof, PairingRoute pairing,
                                RegisterNodeConn register_node) {
  // All that wait at each visit to the endpoint: handshakes complete in bursts (one read of the socket can
  // finish many), and taking one per visit lets the endpoint's queue of them fill and refuse the rest.
  for (;;) {
    auto waiting = co_await quic::accept_incoming_all(endpoint);
    if (waiting.empty()) co_return;
    const json::Value own_addr = quic::endpoint_addr_to_json(quic::endpoint_addr(endpoint));
    for (auto& incoming : waiting) {
      runtime::spawn(ex, handle_incoming(std::move(incoming), seed_proof->inputs(own_addr), pairing, register_node),
                     "incoming connection");
    }
  }
}

}  // namespace kiv::net
