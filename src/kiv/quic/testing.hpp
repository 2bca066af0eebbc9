// Hooks for tests of the QUIC layer only: behaviour no production caller may ask for.
#pragma once

#include <cstdint>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic {

// Dials from `ep` present no certificate at all (to check that acceptors refuse them).
void set_omit_client_certificate(Endpoint& ep, bool omit);

// Handshakes in progress on the accepting side of `ep`: now, and the most there were at once.
size_t half_open_count(const Endpoint& ep);
size_t half_open_peak(const Endpoint& ep);

// The first packets (client Initials, each with connection ids of its own) of `n` dials from `from` to `to`,
// for floods of abandoned handshakes. Nothing is sent and no connection is kept.
Task<std::vector<std::vector<uint8_t>>> first_packets(Endpoint from, EndpointAddr to, size_t n);

}  // namespace kiv::quic
