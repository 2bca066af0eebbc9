// The member side of pairing on a network host: every incoming "kiv-core/pair/0" connection comes here. One
// ceremony at a time per node: the gate is taken with try-lock, and a connection that finds it held is closed
// at once with code 1, "pairing busy". The ceremony runs under its 60 s limit with the rate limiter the gate
// guards; after a success the joiner is recorded (address, eviction of earlier ids of its machine, roster
// entry) under the roster file's update lock. The gate is released before the wait for the joiner's close.
#pragma once

#include <memory>

#include "kiv/pairing/fail_lines.hpp"
#include "kiv/pairing/pair_timers.hpp"
#include "kiv/pairing/ratelimit.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/sync.hpp"

namespace kiv::pairing {

// Holding `mu` means a ceremony runs on this node; `limiter` is used only by its holder.
struct CeremonyGate {
  runtime::AsyncMutex mu;
  RateLimiter limiter;
  FailLines fail_lines;  // the node's failed attempts, at a bounded rate
};

// Every outcome is reported on stderr: "PAIRED: ...", "PAIRING_ROSTER_SAVE_FAIL: ..."; and, through the
// gate's FailLines (the error's text cut to 256 characters), "PAIRING_TIMEOUT: ...", "PAIRING_ATTEMPT_FAIL: ...".
runtime::Task<void> respond_ceremony(quic::Connection conn, proto::NodeIdentity own,
                                     std::shared_ptr<CeremonyGate> gate, PairTimers timers = {});

}  // namespace kiv::pairing
