// The request table: each request kind a client may send, the handler that serves it, and what the
// connection keeps of a success. A handler decodes its payload, does one thing, writes its own reply through
// the connection's writer and returns either the value the connection keeps or a failure text, which the
// connection sends as an "error" frame. Handlers run on the connection's thread, one request at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/echo.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::broker {

// A session id for "spawn" and "subscribe", a stream id for "net-stream-subscribe", 0 otherwise.
using HandlerResult = std::expected<uint64_t, std::string>;
using Handler = HandlerResult (*)(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);

// What the connection records after a success, so its clean-up can undo it.
enum class Keeps { Nothing, SessionId, StreamId, PresenceFlag };

struct RequestEntry {
  std::string_view kind;
  Handler handler;
  Keeps keeps;
};

// The entry of a kind (exact match), or none.
const RequestEntry* find_request(std::string_view kind);

// Sessions: spawn, kill, resize (session_requests.cpp).
HandlerResult handle_spawn(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_kill(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_resize(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
// Subscribers (subscribe_requests.cpp).
HandlerResult handle_subscribe(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_unsubscribe(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
// Input (input_requests.cpp).
HandlerResult handle_input(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_endpoint_input(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
// The spine's own (spine_requests.cpp).
HandlerResult handle_sessions(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_brain_restart(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
// The network host's (net_requests.cpp).
HandlerResult handle_net_status(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_net_dial(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_net_dial_loopback(SessionBroker& broker, const json::Value& payload,
                                       const ClientWriterPtr& writer);
HandlerResult handle_pair_join(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_net_stream_open(SessionBroker& broker, const json::Value& payload,
                                     const ClientWriterPtr& writer);
HandlerResult handle_net_stream_send(SessionBroker& broker, const json::Value& payload,
                                     const ClientWriterPtr& writer);
HandlerResult handle_net_streams(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer);
HandlerResult handle_net_stream_subscribe(SessionBroker& broker, const json::Value& payload,
                                          const ClientWriterPtr& writer);
HandlerResult handle_net_presence_subscribe(SessionBroker& broker, const json::Value& payload,
                                            const ClientWriterPtr& writer);

// The payload decoded as T, or "bad {kind} payload: {reader's message}" with the message cut (it quotes the value).
template <class T>
std::expected<T, std::string> decode_payload(std::string_view kind, const json::Value& payload);

template <class T>
std::expected<T, std::string> decode_payload(std::string_view kind, const json::Value& payload) {
  auto r = json::from_value<T>(payload);
  if (!r) return std::unexpected(fmt::format("bad {} payload: {}", kind, cut_echo(r.error())));
  return std::move(*r);
}

}  // namespace kiv::broker
