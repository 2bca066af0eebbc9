// The network requests: each calls one host operation (the dispatcher has decoded the payload and checked
// that the broker has a network host). Requests with an op_id run under the effect journal with scope 0;
// dial, stream open and stream send share that op_id space. What a dial or open produced is kept in the host's op maps (memory
// only), so a repeat after a restart finds the op applied but its result gone and asks for a fresh op_id.
// The host's failure texts may quote what the client asked for (an address), so they are cut like any echo.
#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/broker/requests.hpp"
#include "kiv/broker/trace.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/pairing/joiner.hpp"

namespace kiv::broker {

namespace {

constexpr uint64_t kNetScope = 0;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Runs `op` once per op_id under the journal, a request that finds its op_id running waiting for it within the
// op bound; the error text of a failed run is "{kind} failed: {}".
template <class Op>
std::expected<bool, std::string> run_journaled(SessionBroker& broker, const net::NetHost& host, std::string_view kind,
                                               uint64_t op_id, EffectKind effect, Op&& op) {
  auto outcome = broker.journal->run_once(kNetScope, op_id, effect, std::forward<Op>(op), host.op_bound());
  if (!outcome) return fail(fmt::format("{} failed: {}", kind, cut_echo(outcome.error().message)));
  return *outcome == RunOutcome::AppliedNow;
}

using JoinKind = pairing::PairJoinError::Kind;

ipc::PairJoinErrorClass join_class(JoinKind kind) {
  switch (kind) {
    case JoinKind::NoSeedHolder:
      return ipc::PairJoinErrorClass::NoSeedHolder;
    case JoinKind::ConfirmFailed:
      return ipc::PairJoinErrorClass::WrongCode;
    case JoinKind::Refused:
      return ipc::PairJoinErrorClass::RateLimited;
    case JoinKind::UnknownSubnet:
      return ipc::PairJoinErrorClass::UnknownSubnet;
    case JoinKind::ClockSkew:
      return ipc::PairJoinErrorClass::ClockSkew;
    case JoinKind::Other:
      return ipc::PairJoinErrorClass::Other;
  }
  return ipc::PairJoinErrorClass::Other;
}

ipc::PairJoinReply pair_join_reply(const pairing::PairJoinOutcome& outcome) {
  if (outcome) return ipc::pair_join_succeeded(*outcome);
  const auto& e = outcome.error();
  auto retry = e.kind == JoinKind::Refused ? e.retry_after : std::nullopt;
  return ipc::pair_join_failed(join_class(e.kind), retry, pairing::join_error_display(e));
}

}  // namespace

HandlerResult handle_net_status(SessionBroker& broker, NoPayload&, const ClientWriterPtr& writer) {
  ipc::NetStatusReply reply{false, std::nullopt, json::Value(nullptr), 0};
  if (broker.net) reply = {true, broker.net->node_id_hex(), broker.net->own_addr(), broker.net->conn_count()};
  send_frame(writer, ipc::record_envelope(ipc::kind::NetStatusReply, reply));
  return 0;
}

HandlerResult handle_net_dial(SessionBroker& broker, net::NetHost& host, ipc::NetDialReq& req,
                              const ClientWriterPtr& writer) {
  auto addr = quic::endpoint_addr_from_json(req.addr);
  if (!addr) return fail(fmt::format("bad net-dial addr: {}", cut_echo(addr.error())));

  if (!req.op_id) {
    auto dialed = host.dial_peer(*addr);
    if (!dialed) return fail(cut_echo(dialed.error().message));
    auto remote = host.conn_remote_addr(dialed->first).value_or(json::Value(nullptr));
    send_frame(writer, ipc::net_dialed_envelope(dialed->first, dialed->second, std::nullopt, true, remote));
    return 0;
  }
  const uint64_t op_id = *req.op_id;
  auto applied_now = run_journaled(broker, host, "net-dial", op_id, EffectKind::NetDial, [&]() -> IoResult<void> {
    auto dialed = host.dial_peer(*addr);
    if (!dialed) return std::unexpected(dialed.error());
    host.record_dial_op(op_id, dialed->first);
    return {};
  });
  if (!applied_now) return std::unexpected(applied_now.error());
  auto conn_id = host.dial_op_lookup(op_id);
  if (!conn_id)
    return fail("net-dial op already applied but its connection is no longer held (broker restarted); retry with a "
                "fresh op_id");
  auto remote_hex = host.conn_remote_id_hex(*conn_id);
  if (!remote_hex) return fail("dialed connection missing from the conn table");
  auto remote = host.conn_remote_addr(*conn_id).value_or(json::Value(nullptr));
  send_frame(writer, ipc::net_dialed_envelope(*conn_id, *remote_hex, op_id, *applied_now, remote));
  return 0;
}

HandlerResult handle_net_dial_loopback(SessionBroker&, net::NetHost& host, NoPayload&, const ClientWriterPtr& writer) {
  auto [conn_id, own_hex] = host.dial_loopback();
  send_frame(writer, ipc::net_dialed_envelope(conn_id, own_hex, std::nullopt, true, json::Value(nullptr)));
  return 0;
}

// The dispatcher wipes the code when this returns.
HandlerResult handle_pair_join(SessionBroker&, net::NetHost& host, ipc::PairJoinReq& req,
                               const ClientWriterPtr& writer) {
  std::optional<quic::EndpointAddr> responder;
  if (req.responder_addr) {
    auto addr = quic::endpoint_addr_from_json(*req.responder_addr);
    if (!addr) return fail(fmt::format("bad pair-join responder_addr: {}", cut_echo(addr.error())));
    responder = std::move(*addr);
  }
  // Blocks this connection thread until the ceremony ends; a failed join is a reply, not an error frame.
  auto outcome = host.pair_join(req.subnet, req.code, responder);
  send_frame(writer, ipc::record_envelope(ipc::kind::PairJoined, pair_join_reply(outcome)));
  return 0;
}

HandlerResult handle_net_stream_open(SessionBroker& broker, net::NetHost& host, ipc::NetStreamOpenReq& req,
                                     const ClientWriterPtr& writer) {
  if (!req.op_id) {
    auto sid = host.open_stream(req.conn_id);
    if (!sid) return fail(cut_echo(sid.error().message));
    send_frame(writer, ipc::record_envelope(ipc::kind::NetStreamOpened,
                                            ipc::NetStreamOpened{*sid, req.conn_id, std::nullopt, true}));
    return 0;
  }
  const uint64_t op_id = *req.op_id;
  auto applied_now =
      run_journaled(broker, host, "net-stream-open", op_id, EffectKind::NetSend, [&]() -> IoResult<void> {
        auto sid = host.open_stream(req.conn_id);
        if (!sid) return std::unexpected(sid.error());
        host.record_open_op(op_id, *sid);
        return {};
      });
  if (!applied_now) return std::unexpected(applied_now.error());
  auto sid = host.open_op_lookup(op_id);
  if (!sid)
    return fail("stream-open op already applied but its stream is no longer held (broker restarted); retry with a "
                "fresh op_id");
  send_frame(writer, ipc::record_envelope(ipc::kind::NetStreamOpened,
                                          ipc::NetStreamOpened{*sid, req.conn_id, op_id, *applied_now}));
  return 0;
}

namespace {

// The payload with every string "data_b64" emptied, every member kept as it stands (a repeated key too), so
// that it reads as the payload would, and the first such text; the text is most of a piece's frame, and this
// way it is decoded where it lies rather than copied into the request first.
std::pair<json::Value, const std::string*> without_data(const json::Value& payload) {
  json::Value shell = json::Value::object();
  const std::string* text = nullptr;
  auto& members = static_cast<json::Object::Container&>(shell.get_ref<json::Object&>());
  for (const auto& [key, value] : payload.get_ref<const json::Object&>()) {
    if (key == "data_b64" && value.is_string()) {
      if (!text) text = &value.get_ref<const std::string&>();
      members.emplace_back(key, std::string());
    } else {
      members.emplace_back(key, value);
    }
  }
  return {std::move(shell), text};
}

}  // namespace

template <>
std::expected<NetStreamSendPiece, std::string> decode_request<NetStreamSendPiece>(std::string_view kind,
                                                                                  SessionBroker& broker,
                                                                                  const json::Value& payload) {
  auto [shell, text] = payload.is_object() ? without_data(payload) : std::pair<json::Value, const std::string*>{};
  auto req = decode_payload<ipc::NetStreamSendReq>(kind, text ? shell : payload);
  if (!req) return std::unexpected(req.error());
  // Decoded into a buffer of a piece already written: a fresh one a piece costs more in page faults than the
  // decoding itself.
  NetStreamSendPiece piece{std::move(*req), broker.net ? broker.net->piece_buffer() : std::vector<uint8_t>{}};
  if (auto decoded = json::b64_decode_into(text ? *text : piece.req.data_b64, piece.bytes); !decoded)
    return fail(fmt::format("bad net-stream-send base64: {}", cut_echo(decoded.error().to_string())));
  return piece;
}

HandlerResult handle_net_stream_send(SessionBroker& broker, net::NetHost& host, NetStreamSendPiece& piece,
                                     const ClientWriterPtr& writer) {
  const ipc::NetStreamSendReq& req = piece.req;
  std::vector<uint8_t>& bytes = piece.bytes;
  if (!req.op_id) {
    // Nobody waits for the outcome of a plain piece: it is queued, and a later failure fails the next send.
    // The finish is written before the answer, so the last send of a stream reports how the stream ended.
    const auto wait = req.finish ? net::SendWait::Written : net::SendWait::Queued;
    if (auto sent = host.send_stream_owned(req.stream_id, std::move(bytes), req.finish, wait); !sent)
      return fail(cut_echo(sent.error().message));
    return 0;
  }
  const uint64_t op_id = *req.op_id;
  auto applied_now = run_journaled(broker, host, "net-stream-send", op_id, EffectKind::NetSend, [&]() {
    return host.send_stream_owned(req.stream_id, std::move(bytes), req.finish);
  });
  if (!applied_now) return std::unexpected(applied_now.error());
  send_frame(writer, ipc::record_envelope(ipc::kind::NetSent, ipc::NetSent{req.stream_id, op_id, *applied_now}));
  return 0;
}

HandlerResult handle_net_streams(SessionBroker&, net::NetHost& host, NoPayload&, const ClientWriterPtr& writer) {
  send_frame(writer, ipc::record_envelope(ipc::kind::NetStreamsReply, ipc::NetStreamsReply{host.list_streams()}));
  return 0;
}

HandlerResult handle_net_stream_subscribe(SessionBroker&, net::NetHost& host, ipc::NetStreamSubscribeReq& req,
                                          const ClientWriterPtr& writer) {
  const bool trace = wedge_trace_enabled();
  const uint64_t enter = trace_counters().drain_appends.load();
  const auto start = std::chrono::steady_clock::now();
  auto subscribed = host.subscribe_stream(req.stream_id, writer, req.from_seq, &trace_counters().drain_appends);
  if (trace) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    diag_line(fmt::format(
        "WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} subscribe_stream_us={} ok={}",
        req.stream_id, enter, trace_counters().drain_appends.load(), us, subscribed.has_value()));
  }
  if (!subscribed) return fail(cut_echo(subscribed.error().message));
  return req.stream_id;
}

HandlerResult handle_net_presence_subscribe(SessionBroker&, net::NetHost& host, ipc::NetPresenceSubscribeReq& req,
                                            const ClientWriterPtr& writer) {
  host.subscribe_presence(writer, req.from_seq);
  return 0;
}

}  // namespace kiv::broker
