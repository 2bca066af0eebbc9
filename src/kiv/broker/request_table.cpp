// The request kinds a broker serves, in the order they are tested. Kinds match exactly, case included; any
// other kind (a second "hello" too) is answered "unknown command kind {}".
#include "kiv/broker/requests.hpp"

#include <array>

namespace kiv::broker {

namespace {

constexpr std::array<RequestEntry, 18> kRequests = {{
    {"spawn", handle_spawn, Keeps::SessionId},
    {"subscribe", handle_subscribe, Keeps::SessionId},
    {"unsubscribe", handle_unsubscribe, Keeps::Nothing},
    {"input", handle_input, Keeps::Nothing},
    {"resize", handle_resize, Keeps::Nothing},
    {"kill", handle_kill, Keeps::Nothing},
    {"net-status", handle_net_status, Keeps::Nothing},
    {"net-dial", handle_net_dial, Keeps::Nothing},
    {"net-dial-loopback", handle_net_dial_loopback, Keeps::Nothing},
    {"pair-join", handle_pair_join, Keeps::Nothing},
    {"net-stream-open", handle_net_stream_open, Keeps::Nothing},
    {"net-stream-send", handle_net_stream_send, Keeps::Nothing},
    {"net-streams", handle_net_streams, Keeps::Nothing},
    {"sessions", handle_sessions, Keeps::Nothing},
    {"endpoint-input", handle_endpoint_input, Keeps::Nothing},
    {"net-stream-subscribe", handle_net_stream_subscribe, Keeps::StreamId},
    {"net-presence-subscribe", handle_net_presence_subscribe, Keeps::PresenceFlag},
    {"brain-restart", handle_brain_restart, Keeps::Nothing},
}};

}  // namespace

const RequestEntry* find_request(std::string_view kind) {
  for (const auto& e : kRequests)
    if (e.kind == kind) return &e;
  return nullptr;
}

}  // namespace kiv::broker
