// The request kinds a broker serves, in the order they are tested. Kinds match exactly, case included; any
// other kind (a second "hello" too) is answered "unknown command kind {}".
#include "kiv/broker/requests.hpp"

namespace kiv::broker {

namespace {

constexpr std::string_view kNoHostLong = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNoHostShort = "net disabled";

// Sized by its entries: a kind left out is unknown, never an entry without a handler.
constexpr RequestEntry kRequests[] = {
    request<handle_spawn>("spawn", Keeps::SessionId),
    request<handle_subscribe>("subscribe", Keeps::SessionId),
    request<handle_unsubscribe>("unsubscribe"),
    request<handle_input>("input"),
    request<handle_resize>("resize"),
    request<handle_kill>("kill"),
    request<handle_net_status>("net-status"),
    net_request<handle_net_dial>("net-dial", kNoHostLong),
    net_request<handle_net_dial_loopback>("net-dial-loopback", kNoHostLong),
    net_request<handle_pair_join>("pair-join", kNoHostLong),
    net_request<handle_net_stream_open>("net-stream-open", kNoHostShort),
    net_request<handle_net_stream_send>("net-stream-send", kNoHostShort),
    net_request<handle_net_streams>("net-streams", kNoHostShort),
    request<handle_sessions>("sessions"),
    request<handle_endpoint_input>("endpoint-input"),
    net_request<handle_net_stream_subscribe>("net-stream-subscribe", kNoHostShort, Keeps::StreamId),
    net_request<handle_net_presence_subscribe>("net-presence-subscribe", kNoHostShort, Keeps::PresenceFlag),
    request<handle_brain_restart>("brain-restart"),
};

}  // namespace

std::optional<std::string> nested_repeat(const json::Value& payload) {
  if (!payload.is_object() && !payload.is_array()) return std::nullopt;
  for (const auto& member : payload)
    if (auto key = json::repeated_key(member)) return json::duplicate_field(*key);
  return std::nullopt;
}

const RequestEntry* find_request(std::string_view kind) {
  for (const auto& e : kRequests)
    if (e.kind == kind) return &e;
  return nullptr;
}

}  // namespace kiv::broker
