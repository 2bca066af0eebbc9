// Hooks for tests of the QUIC layer only: behaviour no production caller may ask for.
#pragma once

#include "kiv/quic/quic.hpp"

namespace kiv::quic {

// Dials from `ep` present no certificate at all (to check that acceptors refuse them).
void set_omit_client_certificate(Endpoint& ep, bool omit);

}  // namespace kiv::quic
