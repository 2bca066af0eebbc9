/*
 * Turns plain arguments into network and pairing records and wraps the dial reply and the events
 * in envelopes under their kind. Stream data has two routes: an Envelope holding the base64 as a
 * string, or a finished frame body made by the codec. Join replies are returned as bare records.
 */
#include "kiv/ipc/net_payloads.hpp"

#include "kiv/ipc/codec.hpp"

namespace kiv::ipc {

std::string_view pair_join_class_text(PairJoinErrorClass cls) {
  switch (cls) {
    case PairJoinErrorClass::NoSeedHolder: return "no-seed-holder";
    case PairJoinErrorClass::WrongCode: return "wrong-code";
    case PairJoinErrorClass::RateLimited: return "rate-limited";
    case PairJoinErrorClass::UnknownSubnet: return "unknown-subnet";
    case PairJoinErrorClass::ClockSkew: return "clock-skew";
    case PairJoinErrorClass::Other: return "other";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "other";
}

// Both empty optionals are OmitNone fields, so a success is written with ok and detail alone.
PairJoinReply pair_join_succeeded(std::string detail) { return PairJoinReply{true, {}, {}, std::move(detail)}; }

PairJoinReply pair_join_failed(PairJoinErrorClass cls, std::optional<uint64_t> retry_after_secs, std::string detail) {
  return PairJoinReply{false, std::string(pair_join_class_text(cls)), retry_after_secs, std::move(detail)};
}

Envelope net_dialed_envelope(uint64_t conn_id, std::string_view remote_id_hex, std::optional<uint64_t> op_id,
                             bool applied_now, json::Value remote_addr) {
  return record_envelope(kind::NetDialed,
                         NetDialed{conn_id, std::string(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq, std::optional<std::string> cut) {
  return record_envelope(kind::NetStreamEof, NetStreamEof{stream_id, next_seq, std::move(cut)});
}

Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data) {
  return record_envelope(kind::NetStreamData, NetStreamData{stream_id, seq, b64_encode(data)});
}

IoResult<std::string> net_stream_data_body(uint64_t stream_id, uint64_t seq, std::span<const uint8_t> data) {
  // The empty data_b64 keeps the key in the shell as a string, which the codec requires before it
  // writes the base64 there.
  return encode_frame_body_with_data(record_envelope(kind::NetStreamData, NetStreamData{stream_id, seq, {}}), data);
}

IoResult<void> net_stream_data_body_into(std::string& out, uint64_t stream_id, uint64_t seq,
                                         std::span<const uint8_t> data) {
  // Base64 makes 4 symbols of 3 bytes, so 12 MiB of data alone fills the 16 MiB a body may hold,
  // leaving no room for the JSON around it.
  return encode_frame_body_with_data_into(
      out, record_envelope(kind::NetStreamData, NetStreamData{stream_id, seq, {}}), data);
}

Envelope net_presence_envelope(const NetPresenceEvent& event) {
  return record_envelope(kind::NetPresenceEvent, event);
}

}  // namespace kiv::ipc
