// The network requests. This broker is bound without a network host: each handler decodes its payload (and
// for "net-stream-send" its base64) and then answers the host's absence; "net-status" reports the network
// as disabled. The network host's operations take the place of the absence answers here.
#include <fmt/format.h>

#include "kiv/broker/requests.hpp"
#include "kiv/ipc/net_payloads.hpp"

namespace kiv::broker {

namespace {

constexpr std::string_view kNoHostLong = "net disabled: this broker was bound without a network host";
constexpr std::string_view kNoHostShort = "net disabled";

template <class T>
HandlerResult decode_then_absent(std::string_view kind, const json::Value& payload, std::string_view absent) {
  auto req = decode_payload<T>(kind, payload);
  if (!req) return std::unexpected(req.error());
  return std::unexpected(std::string(absent));
}

}  // namespace

HandlerResult handle_net_status(SessionBroker&, const json::Value&, const ClientWriterPtr& writer) {
  ipc::NetStatusReply reply{false, std::nullopt, json::Value(nullptr), 0};
  send_frame(writer, ipc::record_envelope(ipc::kind::NetStatusReply, reply));
  return 0;
}

HandlerResult handle_net_dial(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  return decode_then_absent<ipc::NetDialReq>("net-dial", payload, kNoHostLong);
}

HandlerResult handle_net_dial_loopback(SessionBroker&, const json::Value&, const ClientWriterPtr&) {
  return std::unexpected(std::string(kNoHostLong));
}

HandlerResult handle_pair_join(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  return decode_then_absent<ipc::PairJoinReq>("pair-join", payload, kNoHostLong);
}

HandlerResult handle_net_stream_open(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  return decode_then_absent<ipc::NetStreamOpenReq>("net-stream-open", payload, kNoHostShort);
}

HandlerResult handle_net_stream_send(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  auto req = decode_payload<ipc::NetStreamSendReq>("net-stream-send", payload);
  if (!req) return std::unexpected(req.error());
  if (auto bytes = ipc::b64_decode(req->data_b64); !bytes) {
    return std::unexpected(fmt::format("bad net-stream-send base64: {}", bytes.error().to_string()));
  }
  return std::unexpected(std::string(kNoHostShort));
}

HandlerResult handle_net_streams(SessionBroker&, const json::Value&, const ClientWriterPtr&) {
  return std::unexpected(std::string(kNoHostShort));
}

HandlerResult handle_net_stream_subscribe(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  return decode_then_absent<ipc::NetStreamSubscribeReq>("net-stream-subscribe", payload, kNoHostShort);
}

HandlerResult handle_net_presence_subscribe(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  return decode_then_absent<ipc::NetPresenceSubscribeReq>("net-presence-subscribe", payload, kNoHostShort);
}

}  // namespace kiv::broker
