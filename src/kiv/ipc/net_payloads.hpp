// Network and pairing vocabulary of the local IPC link: requests a client sends for the node's network host
// and pairing service, the broker's replies, and the stream and presence events the network host pushes to
// subscribed clients. Unlike the session records, an absent optional member is left out when written; a
// member holding any JSON value (`addr`, `remote_addr`) is always written, null when empty. Endpoint
// addresses are carried as opaque JSON values. Plain values and pure builders, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/session_payloads.hpp"

namespace kiv::ipc {

namespace kind {
inline constexpr std::string_view NetStatus = "net-status";
inline constexpr std::string_view NetStatusReply = "net-status-reply";
inline constexpr std::string_view NetDial = "net-dial";
inline constexpr std::string_view NetDialLoopback = "net-dial-loopback";
inline constexpr std::string_view NetDialed = "net-dialed";
inline constexpr std::string_view NetStreamOpen = "net-stream-open";
inline constexpr std::string_view NetStreamOpened = "net-stream-opened";
inline constexpr std::string_view NetStreamSend = "net-stream-send";
inline constexpr std::string_view NetSent = "net-sent";
inline constexpr std::string_view NetStreams = "net-streams";
inline constexpr std::string_view NetStreamsReply = "net-streams-reply";
inline constexpr std::string_view NetStreamSubscribe = "net-stream-subscribe";
inline constexpr std::string_view NetStreamData = "net-stream-data";
inline constexpr std::string_view NetStreamEof = "net-stream-eof";
inline constexpr std::string_view NetPresenceSubscribe = "net-presence-subscribe";
inline constexpr std::string_view NetPresenceEvent = "net-presence-event";
inline constexpr std::string_view PairJoin = "pair-join";
inline constexpr std::string_view PairJoined = "pair-joined";
}  // namespace kind

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  json::Value addr;  // null when unknown or disabled
  uint64_t conn_count = 0;
  bool operator==(const NetStatusReply&) const = default;
  static constexpr auto json_record = json::record<NetStatusReply>("NetStatusReply",  //
      json::field("enabled", &NetStatusReply::enabled),
      json::field("node_id_hex", &NetStatusReply::node_id_hex, json::OmitNone),
      json::field("addr", &NetStatusReply::addr, json::Default),
      json::field("conn_count", &NetStatusReply::conn_count, json::Default));
};

struct NetDialReq {
  json::Value addr;  // required; an explicit null is present
  std::optional<uint64_t> op_id;
  bool operator==(const NetDialReq&) const = default;
  static constexpr auto json_record = json::record<NetDialReq>("NetDialReq",  //
      json::field("addr", &NetDialReq::addr),
      json::field("op_id", &NetDialReq::op_id, json::OmitNone));
};

struct NetDialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;
  bool operator==(const NetDialed&) const = default;
  static constexpr auto json_record = json::record<NetDialed>("NetDialed",  //
      json::field("conn_id", &NetDialed::conn_id),
      json::field("remote_id_hex", &NetDialed::remote_id_hex),
      json::field("op_id", &NetDialed::op_id, json::OmitNone),
      json::field("applied_now", &NetDialed::applied_now, json::Default),
      json::field("remote_addr", &NetDialed::remote_addr, json::Default));
};

struct NetStreamOpenReq {
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool operator==(const NetStreamOpenReq&) const = default;
  static constexpr auto json_record = json::record<NetStreamOpenReq>("NetStreamOpenReq",  //
      json::field("conn_id", &NetStreamOpenReq::conn_id),
      json::field("op_id", &NetStreamOpenReq::op_id, json::OmitNone));
};

struct NetStreamOpened {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  bool operator==(const NetStreamOpened&) const = default;
  static constexpr auto json_record = json::record<NetStreamOpened>("NetStreamOpened",  //
      json::field("stream_id", &NetStreamOpened::stream_id),
      json::field("conn_id", &NetStreamOpened::conn_id),
      json::field("op_id", &NetStreamOpened::op_id, json::OmitNone),
      json::field("applied_now", &NetStreamOpened::applied_now, json::Default));
};

struct NetStreamSendReq {
  uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool finish = false;
  bool operator==(const NetStreamSendReq&) const = default;
  static constexpr auto json_record = json::record<NetStreamSendReq>("NetStreamSendReq",  //
      json::field("stream_id", &NetStreamSendReq::stream_id),
      json::field("data_b64", &NetStreamSendReq::data_b64),
      json::field("op_id", &NetStreamSendReq::op_id, json::OmitNone),
      json::field("finish", &NetStreamSendReq::finish, json::Default));
};

struct NetSent {
  uint64_t stream_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const NetSent&) const = default;
  static constexpr auto json_record = json::record<NetSent>("NetSent",  //
      json::field("stream_id", &NetSent::stream_id),
      json::field("op_id", &NetSent::op_id),
      json::field("applied_now", &NetSent::applied_now, json::Default));
};

struct NetStreamSubscribeReq {
  uint64_t stream_id = 0;
  uint64_t from_seq = 0;
  bool operator==(const NetStreamSubscribeReq&) const = default;
  static constexpr auto json_record = json::record<NetStreamSubscribeReq>("NetStreamSubscribeReq",  //
      json::field("stream_id", &NetStreamSubscribeReq::stream_id),
      json::field("from_seq", &NetStreamSubscribeReq::from_seq));
};

struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const NetStreamData&) const = default;
  static constexpr auto json_record = json::record<NetStreamData>("NetStreamData",  //
      json::field("stream_id", &NetStreamData::stream_id),
      json::field("seq", &NetStreamData::seq),
      json::field("data_b64", &NetStreamData::data_b64));
};

// Values of `cut`: how a stream ended that did not end whole.
inline constexpr std::string_view kCutReset = "reset";               // the peer reset its direction
inline constexpr std::string_view kCutRefused = "refused";           // refused at a bound on open streams
inline constexpr std::string_view kCutConnectionLost = "connection-lost";  // its connection ended first

struct NetStreamEof {
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
  // How the stream was cut short; omitted for a stream its opener finished, so that such an end reads as it
  // always did.
  std::optional<std::string> cut;
  bool operator==(const NetStreamEof&) const = default;
  static constexpr auto json_record = json::record<NetStreamEof>("NetStreamEof",  //
      json::field("stream_id", &NetStreamEof::stream_id),
      json::field("next_seq", &NetStreamEof::next_seq),
      json::field("cut", &NetStreamEof::cut, json::OmitNone));
};

// One stream the network host holds.
struct NetStreamInfo {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  // How the stream was cut short (NetStreamEof's `cut`); omitted otherwise, so that a listing of streams
  // that ended whole reads as it always did.
  std::optional<std::string> cut;
  bool operator==(const NetStreamInfo&) const = default;
  static constexpr auto json_record = json::record<NetStreamInfo>("NetStreamInfo",  //
      json::field("stream_id", &NetStreamInfo::stream_id),
      json::field("conn_id", &NetStreamInfo::conn_id),
      json::field("remote_id_hex", &NetStreamInfo::remote_id_hex),
      json::field("next_seq", &NetStreamInfo::next_seq),
      json::field("finished", &NetStreamInfo::finished, json::Default),
      json::field("initiated_locally", &NetStreamInfo::initiated_locally, json::Default),
      json::field("cut", &NetStreamInfo::cut, json::OmitNone));
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  bool operator==(const NetStreamsReply&) const = default;
  static constexpr auto json_record = json::record<NetStreamsReply>(
      "NetStreamsReply", json::field("streams", &NetStreamsReply::streams, json::Default));
};

struct NetPresenceSubscribeReq {
  uint64_t from_seq = 0;
  bool operator==(const NetPresenceSubscribeReq&) const = default;
  static constexpr auto json_record = json::record<NetPresenceSubscribeReq>(
      "NetPresenceSubscribeReq", json::field("from_seq", &NetPresenceSubscribeReq::from_seq));
};

struct NetPresenceEvent {
  uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  bool operator==(const NetPresenceEvent&) const = default;
  static constexpr auto json_record = json::record<NetPresenceEvent>("NetPresenceEvent",  //
      json::field("seq", &NetPresenceEvent::seq),
      json::field("kind", &NetPresenceEvent::kind),
      json::field("conn_id", &NetPresenceEvent::conn_id),
      json::field("remote_id_hex", &NetPresenceEvent::remote_id_hex));
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<json::Value> responder_addr;  // null reads as absent
  bool operator==(const PairJoinReq&) const = default;
  static constexpr auto json_record = json::record<PairJoinReq>("PairJoinReq",  //
      json::field("subnet", &PairJoinReq::subnet),
      json::field("code", &PairJoinReq::code),
      json::field("responder_addr", &PairJoinReq::responder_addr, json::OmitNone));
};

// The classes of a failed join, in the order the kinds of join failure are mapped to them.
enum class PairJoinErrorClass { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
// "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"
std::string_view pair_join_class_text(PairJoinErrorClass cls);

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_;  // JSON key "class"
  std::optional<uint64_t> retry_after_secs;
  std::string detail;
  bool operator==(const PairJoinReply&) const = default;
  static constexpr auto json_record = json::record<PairJoinReply>("PairJoinReply",  //
      json::field("ok", &PairJoinReply::ok),
      json::field("class", &PairJoinReply::class_, json::OmitNone),
      json::field("retry_after_secs", &PairJoinReply::retry_after_secs, json::OmitNone),
      json::field("detail", &PairJoinReply::detail, json::Default));
};

// A successful join: ok, the success text, no class, no waiting time.
PairJoinReply pair_join_succeeded(std::string detail);
// A failed join; retry_after_secs belongs only to the rate-limit refusal that names seconds.
PairJoinReply pair_join_failed(PairJoinErrorClass cls, std::optional<uint64_t> retry_after_secs, std::string detail);

// Builders of the network host's events and the dial reply.
Envelope net_dialed_envelope(uint64_t conn_id, std::string_view remote_id_hex, std::optional<uint64_t> op_id,
                             bool applied_now, json::Value remote_addr);
Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq,
                                 std::optional<std::string> cut = std::nullopt);
Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data);
// The frame body of that envelope, the base64 written straight into it.
IoResult<std::string> net_stream_data_body(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data);
// The same written into `out`, whose storage is reused.
IoResult<void> net_stream_data_body_into(std::string& out, uint64_t stream_id, uint64_t seq,
                                         std::span<const uint8_t> data);
Envelope net_presence_envelope(const NetPresenceEvent& event);

}  // namespace kiv::ipc
