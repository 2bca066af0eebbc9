// The request table: each request kind a client may send, the handler that serves it, what the handler needs
// and what the connection keeps of a success. An entry names its handler's payload type (by the handler's
// signature) and whether it needs the network host; the dispatcher decodes the payload as that type and, for
// a handler that needs the host, answers the entry's "net disabled" text when the broker has none, before the
// handler runs. A handler does one thing, writes its own reply through the connection's writer and returns
// either the value the connection keeps or a failure text, which the connection sends as an "error" frame.
// Handlers run on the connection's thread, one request at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/broker/broker.hpp"
#include "kiv/broker/echo.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/ipc/session_payloads.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::broker {

// A session id for "spawn" and "subscribe", a stream id for "net-stream-subscribe", 0 otherwise.
using HandlerResult = std::expected<uint64_t, std::string>;

// What the connection records after a success, so its clean-up can undo it.
enum class Keeps { Nothing, SessionId, StreamId, PresenceFlag };

struct RequestEntry;
// Decodes the payload, checks what the handler needs, runs it.
using Dispatch = HandlerResult (*)(SessionBroker& broker, const RequestEntry& entry, const json::Value& payload,
                                   const ClientWriterPtr& writer);

struct RequestEntry {
  std::string_view kind;
  Dispatch dispatch;
  Keeps keeps;
  // The answer when the broker has no network host, for a handler that needs one; empty for the others.
  std::string_view no_host;
};

// The entry of a kind (exact match), or none.
const RequestEntry* find_request(std::string_view kind);

// The payload of a request that carries none of its own (whatever it holds is ignored).
struct NoPayload {};

// A "net-stream-send" payload: the request with its data decoded from base64 into a piece buffer.
struct NetStreamSendPiece {
  ipc::NetStreamSendReq req;
  std::vector<uint8_t> bytes;
};

// Sessions: spawn, kill, resize (session_requests.cpp).
HandlerResult handle_spawn(SessionBroker& broker, ipc::SpawnReq& req, const ClientWriterPtr& writer);
HandlerResult handle_kill(SessionBroker& broker, ipc::KillReq& req, const ClientWriterPtr& writer);
HandlerResult handle_resize(SessionBroker& broker, ipc::ResizeReq& req, const ClientWriterPtr& writer);
// Subscribers (subscribe_requests.cpp).
HandlerResult handle_subscribe(SessionBroker& broker, ipc::SubscribeReq& req, const ClientWriterPtr& writer);
HandlerResult handle_unsubscribe(SessionBroker& broker, ipc::UnsubscribeReq& req, const ClientWriterPtr& writer);
// Input (input_requests.cpp).
HandlerResult handle_input(SessionBroker& broker, ipc::InputReq& req, const ClientWriterPtr& writer);
HandlerResult handle_endpoint_input(SessionBroker& broker, ipc::EndpointInputReq& req, const ClientWriterPtr& writer);
// The spine's own (spine_requests.cpp).
HandlerResult handle_sessions(SessionBroker& broker, NoPayload& req, const ClientWriterPtr& writer);
HandlerResult handle_brain_restart(SessionBroker& broker, NoPayload& req, const ClientWriterPtr& writer);
// The network host's (net_requests.cpp); all but "net-status" need the host.
HandlerResult handle_net_status(SessionBroker& broker, NoPayload& req, const ClientWriterPtr& writer);
HandlerResult handle_net_dial(SessionBroker& broker, net::NetHost& host, ipc::NetDialReq& req,
                              const ClientWriterPtr& writer);
HandlerResult handle_net_dial_loopback(SessionBroker& broker, net::NetHost& host, NoPayload& req,
                                       const ClientWriterPtr& writer);
HandlerResult handle_pair_join(SessionBroker& broker, net::NetHost& host, ipc::PairJoinReq& req,
                               const ClientWriterPtr& writer);
HandlerResult handle_net_stream_open(SessionBroker& broker, net::NetHost& host, ipc::NetStreamOpenReq& req,
                                     const ClientWriterPtr& writer);
HandlerResult handle_net_stream_send(SessionBroker& broker, net::NetHost& host, NetStreamSendPiece& piece,
                                     const ClientWriterPtr& writer);
HandlerResult handle_net_streams(SessionBroker& broker, net::NetHost& host, NoPayload& req,
                                 const ClientWriterPtr& writer);
HandlerResult handle_net_stream_subscribe(SessionBroker& broker, net::NetHost& host, ipc::NetStreamSubscribeReq& req,
                                          const ClientWriterPtr& writer);
HandlerResult handle_net_presence_subscribe(SessionBroker& broker, net::NetHost& host,
                                            ipc::NetPresenceSubscribeReq& req, const ClientWriterPtr& writer);

// A key named twice inside a member of the payload (the record reader refuses a repeated field of the payload
// itself, but maps and generic values would keep the last copy): the text the reader gives the top level.
std::optional<std::string> nested_repeat(const json::Value& payload);

// The payload decoded as T, or "bad {kind} payload: {reader's message}" with the message cut (it quotes the value).
template <class T>
std::expected<T, std::string> decode_payload(std::string_view kind, const json::Value& payload) {
  auto repeat = nested_repeat(payload);
  auto r = repeat ? json::ReadResult<T>(std::unexpected(std::move(*repeat))) : json::from_value<T>(payload);
  if (!r) return std::unexpected(fmt::format("bad {} payload: {}", kind, cut_echo(r.error())));
  return std::move(*r);
}

// How the dispatcher decodes a handler's payload type: as a JSON record, unless it says otherwise below.
template <class T>
std::expected<T, std::string> decode_request(std::string_view kind, SessionBroker&, const json::Value& payload) {
  return decode_payload<T>(kind, payload);
}
template <>
inline std::expected<NoPayload, std::string> decode_request<NoPayload>(std::string_view, SessionBroker&,
                                                                       const json::Value&) {
  return NoPayload{};
}
// The data is decoded where it lies in the payload, into a piece buffer of the host when there is one; a
// bad base64 text is answered "bad net-stream-send base64: {}" (net_requests.cpp).
template <>
std::expected<NetStreamSendPiece, std::string> decode_request<NetStreamSendPiece>(std::string_view kind,
                                                                                  SessionBroker& broker,
                                                                                  const json::Value& payload);

namespace detail {

// A request's secrets are wiped when its handler is done, however it ends: the pairing code.
struct NothingToWipe {};
template <class T>
NothingToWipe wipe_on_exit(T&) {
  return {};
}
inline crypto::WipeOnExit wipe_on_exit(ipc::PairJoinReq& req) { return crypto::WipeOnExit(req.code); }

template <class Req>
HandlerResult run(HandlerResult (*handler)(SessionBroker&, Req&, const ClientWriterPtr&), SessionBroker& broker,
                  const RequestEntry& entry, const json::Value& payload, const ClientWriterPtr& writer) {
  auto req = decode_request<Req>(entry.kind, broker, payload);
  if (!req) return std::unexpected(req.error());
  [[maybe_unused]] const auto wipe = wipe_on_exit(*req);
  return handler(broker, *req, writer);
}

template <class Req>
HandlerResult run(HandlerResult (*handler)(SessionBroker&, net::NetHost&, Req&, const ClientWriterPtr&),
                  SessionBroker& broker, const RequestEntry& entry, const json::Value& payload,
                  const ClientWriterPtr& writer) {
  auto req = decode_request<Req>(entry.kind, broker, payload);
  if (!req) return std::unexpected(req.error());
  [[maybe_unused]] const auto wipe = wipe_on_exit(*req);
  if (!broker.net) return std::unexpected(std::string(entry.no_host));
  return handler(broker, *broker.net, *req, writer);
}

template <auto Handler>
HandlerResult dispatch(SessionBroker& broker, const RequestEntry& entry, const json::Value& payload,
                       const ClientWriterPtr& writer) {
  return run(Handler, broker, entry, payload, writer);
}

template <class Req>
constexpr bool needs_host(HandlerResult (*)(SessionBroker&, Req&, const ClientWriterPtr&)) {
  return false;
}
template <class Req>
constexpr bool needs_host(HandlerResult (*)(SessionBroker&, net::NetHost&, Req&, const ClientWriterPtr&)) {
  return true;
}

}  // namespace detail

// The entry of a handler that does without the network host.
template <auto Handler>
constexpr RequestEntry request(std::string_view kind, Keeps keeps = Keeps::Nothing) {
  static_assert(!detail::needs_host(Handler), "a handler that needs the network host names its no-host answer");
  return {kind, detail::dispatch<Handler>, keeps, {}};
}

// The entry of a handler that needs the network host, and the answer without one.
template <auto Handler>
constexpr RequestEntry net_request(std::string_view kind, std::string_view no_host, Keeps keeps = Keeps::Nothing) {
  static_assert(detail::needs_host(Handler), "only a handler that takes the network host names a no-host answer");
  return {kind, detail::dispatch<Handler>, keeps, no_host};
}

}  // namespace kiv::broker
