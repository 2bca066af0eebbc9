// Hooks for tests of the QUIC layer only: behaviour no production caller may ask for.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic {

// The endpoint's state, to see whether anything still holds it.
std::weak_ptr<void> endpoint_state(const Endpoint& ep);

// Handshakes in progress on the accepting side of `ep`: now, and the most there were at once.
size_t half_open_count(const Endpoint& ep);
size_t half_open_peak(const Endpoint& ep);

// The first packets (client Initials, each with connection ids of its own) of `n` dials from `from` to `to`,
// for floods of abandoned handshakes. Nothing is sent and no connection is kept.
Task<std::vector<std::vector<uint8_t>>> first_packets(Endpoint from, EndpointAddr to, size_t n);

// Handshakes that prove their address and never finish: `n` dials from `from` to `to` whose packets go out
// through `fds` in turn (UDP sockets of the test's, each on an address of its own) instead of the endpoint's
// socket. Each Retry that comes back on one is answered with the Initial that echoes its token, and nothing
// more is sent. Ends once no Retry came for a second; returns how many tokens were echoed. Blocks `from`'s
// strand meanwhile.
Task<size_t> echo_retries(Endpoint from, EndpointAddr to, std::vector<int> fds, size_t n);

// What the process holds in ngtcp2 and GnuTLS for connections (of every endpoint): ngtcp2 connections and TLS
// sessions not yet freed, and the bytes ngtcp2 allocated for them.
struct QuicHeld {
  size_t ngtcp2_conns = 0;
  size_t tls_sessions = 0;
  size_t ngtcp2_bytes = 0;
};
QuicHeld quic_held();
// What ngtcp2 holds for `ep`'s connections (what its bound on QUIC state counts).
Task<size_t> quic_state_bytes(Endpoint ep);

// Blocks in the free list of `ep`'s stream-byte pool: those no stream holds any more.
Task<size_t> idle_blocks(Endpoint ep);

// Local-network discovery of `ep`: whether it runs at all, and what its cache holds for `id`.
bool has_lan_discovery(const Endpoint& ep);
Task<std::vector<SocketAddr>> lan_known(Endpoint ep, EndpointId id);

}  // namespace kiv::quic
