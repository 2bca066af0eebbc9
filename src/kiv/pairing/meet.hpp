// The rendezvous meet: a joiner finds a member of a subnet knowing only the subnet name and the time. Both
// derive a throw-away Ed25519 key from (subnet, step); the member binds a second endpoint under it and answers
// every probe with the address of its main endpoint; the joiner dials the ids of the step window by id alone
// and opens the pairing connection to the first answer. Everything runs as tasks of the host's runtime.
//
// Probe protocol, one connection per probe (ALPN "kiv-core/pair-meet/0"), one stream opened by the prober:
//   prober -> member   0x01, then end of stream (the member reads at most 4096 bytes and ignores them)
//   member -> prober   u32 big-endian N, then N bytes of the answer address as compact JSON (N <= 4096),
//                      written as one buffer, then end of stream
//   prober             closes the connection with code 0, reason "met"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kiv/pairing/error.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::pairing {

inline constexpr std::string_view kPairMeetAlpn = "kiv-core/pair-meet/0";
inline constexpr uint8_t kMeetProbeByte = 0x01;
inline constexpr size_t kMeetAnswerMax = 4096;
inline constexpr size_t kMeetProbeMax = 4096;
inline constexpr std::chrono::seconds kMeetProbeLimit{7};
// How long a member waits on a prober: for its probe (stream, byte and end) and, after answering, for its
// close. A prober that sends nothing, or never ends its probe, or never closes, is dropped after it; and the
// probes of others are answered meanwhile (the supervisor answers each connection in a task of its own).
inline constexpr std::chrono::seconds kMeetCloseWait{10};
// Connections a rendezvous endpoint keeps up at once, shared by party (the prober's key and source address)
// as the QUIC layer shares any endpoint's bound: one holding many gives way to a newcomer under its share.
inline constexpr size_t kMeetAnswering = 32;
inline constexpr uint64_t kMeetCloseCode = 0;
inline constexpr std::string_view kMeetCloseReason = "met";

using MeetResult = std::expected<void, MeetError>;

// SHA-256 over the rendezvous-id label and the token, used as an Ed25519 seed.
proto::NodeKey rendezvous_key(const RendezvousToken& token);
// The endpoint id a member serving (subnet, step) is reachable under.
quic::EndpointId rendezvous_endpoint_id(std::string_view subnet, uint64_t step);

// Binds the rendezvous endpoint of (subnet, step) with the single label "kiv-core/pair-meet/0", keeping at
// most kMeetAnswering connections up.
runtime::Task<std::expected<quic::Endpoint, quic::EndpointError>> meet_listen(runtime::Executor ex,
                                                                              std::string subnet, uint64_t step,
                                                                              quic::RelayChoice relay, bool no_mdns,
                                                                              quic::BindMode bind_mode);

// Answers one probe connection with `answer`: the probe must come within `wait`, and the prober's close
// is waited for at most `wait` after the answer; then the connection is closed.
runtime::Task<MeetResult> meet_answer(quic::Connection conn, quic::EndpointAddr answer,
                                      std::chrono::milliseconds wait = kMeetCloseWait);
// Accepts the next connection and answers it (meet_answer with `close_wait`).
runtime::Task<MeetResult> meet_serve_one(quic::Endpoint endpoint, quic::EndpointAddr answer,
                                         std::chrono::milliseconds close_wait = kMeetCloseWait);

// One probe of `target`: the answer address.
runtime::Task<std::expected<quic::EndpointAddr, MeetError>> meet_probe(quic::Endpoint endpoint,
                                                                       quic::EndpointAddr target);
// meet_probe under `limit`: "meet probe timed out" when it passes.
runtime::Task<std::expected<quic::EndpointAddr, MeetError>> meet_probe_task(
    quic::Endpoint endpoint, quic::EndpointAddr target, std::chrono::milliseconds limit = kMeetProbeLimit);

// Probes the three ids of the window of `step` at once and opens a "kiv-core/pair/0" connection to the first
// answer; else the error of the probe that finished last.
runtime::Task<std::expected<quic::Connection, MeetError>> meet_seek(
    runtime::Executor ex, quic::Endpoint endpoint, std::string subnet, uint64_t step,
    std::chrono::milliseconds probe_limit = kMeetProbeLimit);

}  // namespace kiv::pairing
