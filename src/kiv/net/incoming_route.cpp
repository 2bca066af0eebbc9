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
  for (;;) {
    auto incoming = co_await quic::accept_incoming(endpoint);
    if (!incoming) co_return;
    auto proof_inputs = seed_proof->inputs(quic::endpoint_addr_to_json(quic::endpoint_addr(endpoint)));
    runtime::spawn(ex, handle_incoming(std::move(*incoming), std::move(proof_inputs), pairing, register_node),
                   "incoming connection");
  }
}

}  // namespace kiv::net
