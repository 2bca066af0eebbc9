// The meet supervisor of a network host: for every subnet in subnet.json that attachment.json does not list as
// detached, one rendezvous endpoint per step, started at each 30 s step boundary of the ceremony clock and kept
// through the following step, so a served subnet always has listeners for the current step and the one
// before. Each serve task answers probes with the main endpoint's address, each connection in a task of its
// own (as many as the rendezvous endpoint keeps up, kMeetAnswering, each within its waits). One detached task, for the life of the process;
// store files are read afresh at every pass and never written.
#pragma once

#include <memory>

#include "kiv/pairing/pair_timers.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::pairing {

// Rendezvous endpoints never take the main endpoint's fixed port: Port(p) binds as Default.
quic::BindMode rendezvous_bind_mode(quic::BindMode host_mode);

void start_pairhost(runtime::Executor ex, quic::Endpoint endpoint, quic::RelayChoice relay, bool no_mdns,
                    quic::BindMode bind_mode, std::shared_ptr<const PairTimersCell> timers);

// Seconds from `now` to the next step boundary, at least 1.
uint64_t seconds_to_next_step(uint64_t now);

}  // namespace kiv::pairing
