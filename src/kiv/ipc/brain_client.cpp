/*
 * Turns frames into typed events, and requests into frames followed, where a reply is due, by a
 * read loop. read_event repeats recv_frame and decode_event until an event survives its sequence
 * check, and await_reply repeats read_event until the wanted reply turns up. The sequence counters
 * belong to the client, so events discarded during a request advance them just as events returned
 * to the caller do. Except for sends with an operation id, replies are matched by type alone, so
 * one request should be finished before the next is sent.
 */
#include "kiv/ipc/brain_client.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace kiv::ipc {
namespace {

// A payload that does not fit T becomes an invalid-data error, which ends the read that met it.
template <class T>
IoResult<T> read_payload(const Envelope& envelope) {
  auto r = json::from_value<T>(envelope.payload);
  if (!r) return std::unexpected(IoError::invalid_data(std::move(r.error())));
  return std::move(*r);
}

// Each instance has the same signature whatever T is, which lets the table below hold them as
// plain function pointers.
template <class T>
IoResult<BrainEvent> plain(const Envelope& envelope) {
  auto r = read_payload<T>(envelope);
  if (!r) return std::unexpected(r.error());
  return BrainEvent(std::in_place_type<T>, std::move(*r));
}

// Kinds whose payload is returned as read, without a sequence check.
struct PlainKind {
  std::string_view kind;
  IoResult<BrainEvent> (*decode)(const Envelope&);
};
// Searched in order by decode_event after the sequenced kinds. A kind that needs its sequence
// number checked belongs in a branch there, not here.
constexpr std::array<PlainKind, 16> kPlainKinds = {{
    {kind::Spawned, plain<Spawned>},
    {kind::Exit, plain<ExitEvent>},
    {kind::Subscribed, plain<SubscribedReply>},
    {kind::Size, plain<SizeEvent>},
    {kind::Displaced, plain<DisplacedEvent>},
    {kind::ViewerEvicted, plain<ViewerEvictedEvent>},
    {kind::Applied, plain<AppliedEvent>},
    {kind::NetStatusReply, plain<NetStatusReply>},
    {kind::NetDialed, plain<NetDialed>},
    {kind::NetStreamOpened, plain<NetStreamOpened>},
    {kind::NetSent, plain<NetSent>},
    {kind::NetStreamsReply, plain<NetStreamsReply>},
    {kind::SessionsReply, plain<SessionsReply>},
    {kind::PairJoined, plain<PairJoinReply>},
    {kind::NetStreamEof, plain<NetStreamEof>},
    {kind::Error, plain<ErrorEvent>},
}};

IoResult<std::vector<uint8_t>> decode_data(const std::string& data_b64) {
  auto bytes = b64_decode(data_b64);
  if (!bytes) return std::unexpected(IoError::invalid_data(bytes.error().to_string()));
  return std::move(*bytes);
}

// A sequenced event against the number expected next: true when it is that one (the next is then expected),
// false when it is older than one already returned (skipped), an error naming `stream()` after a gap. The name
// is made only for the error, so the events of a busy stream format nothing.
template <class Name>
IoResult<bool> next_in_sequence(uint64_t seq, uint64_t& expected, Name stream) {
  // With 5 expected, seq 4 gives false, seq 5 gives true and makes 6 the next, and seq 7 is an
  // error that leaves 5 expected, so later events keep failing until 5 arrives.
  if (seq < expected) return false;
  if (seq > expected)
    return std::unexpected(IoError::invalid_data(fmt::format("{} gap: got seq {} want {}", stream(), seq, expected)));
  expected = seq + 1;
  return true;
}

}  // namespace

IoResult<BrainClient> BrainClient::connect_broker(std::string_view name, uint64_t tag) {
  auto stream = connect_local(name);
  if (!stream) return std::unexpected(stream.error());
  return connect_stream(std::move(*stream), tag);
}

// The hello goes out before a client exists, so a BrainClient is only ever handed out once its
// hello has been written.
IoResult<BrainClient> BrainClient::connect_stream(Stream stream, uint64_t tag) {
  if (auto sent = send_hello(stream, Role::Brain); !sent) return std::unexpected(sent.error());
  return BrainClient(std::move(stream), tag);
}

IoResult<void> BrainClient::send_request(std::string_view kind, json::Value payload) {
  return write_frame(stream_, envelope_new(kind, std::move(payload)));
}

// Frames taken directly from here bypass the sequence counters; a sequenced event consumed this
// way shows up as a gap at the next read_event.
IoResult<Envelope> BrainClient::recv_frame(std::optional<Duration>) { return read_frame_into(stream_, read_buf_); }

// nullopt: an event older than one already returned, skipped.
IoResult<std::optional<BrainEvent>> BrainClient::decode_event(Envelope envelope) {
  const std::string& k = envelope.kind;
  if (k == kind::Output) {
    auto ev = read_payload<OutputEvent>(envelope);
    if (!ev) return std::unexpected(ev.error());
    // A session not seen before starts at 0 through operator[], so its first output must carry seq
    // 0. The counter moves on before the base64 is decoded, so an event with bad data is not
    // expected again.
    auto next = next_in_sequence(ev->seq, output_seqs_[ev->session_id], [] { return "output"; });
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    auto data = decode_data(ev->data_b64);
    if (!data) return std::unexpected(data.error());
    return BrainEvent(brain::Output{ev->session_id, ev->seq, std::move(*data)});
  }
  if (k == kind::NetStreamData) {
    // The text is most of the frame: taken out of the payload, not copied by the record reader.
    std::string text;
    // An empty string is left in place of the text, so the record reader still finds a string
    // there. A missing or non-string data_b64 is left untouched for read_payload to judge.
    if (envelope.payload.is_object())
      if (auto it = envelope.payload.find("data_b64"); it != envelope.payload.end() && it->is_string()) {
        text = std::move(it->get_ref<std::string&>());
        *it = std::string();
      }
    auto ev = read_payload<NetStreamData>(envelope);
    if (!ev) return std::unexpected(ev.error());
    // try_emplace keeps a number set by net_stream_subscribe and otherwise starts at this event's
    // own seq. After subscribing from 10, a first event with seq 12 is a gap; without a
    // subscription 12 is accepted and 13 comes next.
    uint64_t& expected = stream_seqs_.try_emplace(ev->stream_id, ev->seq).first->second;
    auto next = next_in_sequence(ev->seq, expected, [&] { return fmt::format("stream {}", ev->stream_id); });
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    // Decodes the text taken out above, since the record's own copy is empty by now.
    auto data = decode_data(text);
    if (!data) return std::unexpected(data.error());
    return BrainEvent(brain::NetStreamData{ev->stream_id, ev->seq, std::move(*data)});
  }
  if (k == kind::NetPresenceEvent) {
    auto ev = read_payload<NetPresenceEvent>(envelope);
    if (!ev) return std::unexpected(ev.error());
    // The first presence event sets the starting point, whatever its number; continuity is checked
    // from there on.
    if (!presence_seq_) presence_seq_ = ev->seq;
    auto next = next_in_sequence(ev->seq, *presence_seq_, [] { return "presence"; });
    if (!next) return std::unexpected(next.error());
    if (!*next) return std::nullopt;
    return BrainEvent(std::move(*ev));
  }
  for (const auto& entry : kPlainKinds) {
    if (entry.kind != k) continue;
    auto ev = entry.decode(envelope);
    if (!ev) return std::unexpected(ev.error());
    return std::optional<BrainEvent>(std::move(*ev));
  }
  // `k` refers into the envelope, so the envelope may be moved only here, after the last
  // comparison.
  return BrainEvent(brain::Other{std::move(envelope)});
}

// One call may consume many frames, since skipped events loop back for another. An error leaves
// the loop at once.
IoResult<BrainEvent> BrainClient::read_event(std::optional<Duration> deadline) {
  for (;;) {
    auto envelope = recv_frame(deadline);
    if (!envelope) return std::unexpected(envelope.error());
    auto ev = decode_event(std::move(*envelope));
    if (!ev) return std::unexpected(ev.error());
    if (*ev) return std::move(**ev);
  }
}

namespace {

// Reads until a `T` that `matches` arrives or an "error" frame ends the wait; everything else is discarded.
template <class T, class Match>
IoResult<T> await_reply(BrainClient& client, std::optional<BrainClient::Duration> deadline, Match matches) {
  for (;;) {
    auto ev = client.read_event(deadline);
    if (!ev) return std::unexpected(ev.error());
    // Error frames are not tied to a request: whichever arrives first during the wait fails it.
    if (auto* err = std::get_if<ErrorEvent>(&*ev)) return std::unexpected(IoError::other(err->message));
    if (auto* reply = std::get_if<T>(&*ev); reply && matches(*reply)) return std::move(*reply);
  }
}

constexpr auto any_reply = [](const auto&) { return true; };

}  // namespace

IoResult<NetStatusReply> BrainClient::net_status() {
  if (auto sent = send_request(kind::NetStatus, nullptr); !sent) return std::unexpected(sent.error());
  return await_reply<NetStatusReply>(*this, std::nullopt, any_reply);
}

IoResult<std::vector<NetStreamInfo>> BrainClient::net_streams() {
  if (auto sent = send_request(kind::NetStreams, nullptr); !sent) return std::unexpected(sent.error());
  auto reply = await_reply<NetStreamsReply>(*this, std::nullopt, any_reply);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->streams);
}

IoResult<NetStreamOpened> BrainClient::net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id) {
  auto sent = send_request(kind::NetStreamOpen, json::to_value(NetStreamOpenReq{conn_id, op_id}));
  if (!sent) return std::unexpected(sent.error());
  return await_reply<NetStreamOpened>(*this, read_deadline_, any_reply);
}

IoResult<std::optional<NetSent>> BrainClient::net_stream_send(uint64_t stream_id, std::span<const uint8_t> data,
                                                              std::optional<uint64_t> op_id, bool finish) {
  // The request's data field stays empty because the encoder puts the base64 of `data` into the
  // payload itself, writing into the reused buffer.
  auto body = encode_frame_body_with_data_into(
      write_buf_, envelope_new(kind::NetStreamSend, json::to_value(NetStreamSendReq{stream_id, {}, op_id, finish})),
      data);
  if (!body) return std::unexpected(body.error());
  auto sent = write_frame_body(stream_, write_buf_);
  // Swapping with a temporary frees the storage of an unusually large frame, which clear() would
  // keep. It comes before the error check so that a failed write releases it too.
  if (write_buf_.capacity() > kKeptReadBuffer) std::string().swap(write_buf_);
  if (!sent) return std::unexpected(sent.error());
  if (!op_id) return std::optional<NetSent>{};
  // A "net-sent" for another operation is dropped and the wait goes on.
  auto reply = await_reply<NetSent>(*this, read_deadline_, [&](const NetSent& s) { return s.op_id == *op_id; });
  if (!reply) return std::unexpected(reply.error());
  return std::optional<NetSent>(*reply);
}

IoResult<void> BrainClient::net_stream_subscribe(uint64_t stream_id, uint64_t from_seq) {
  // Set before the request is written, so the first data event is already checked against it.
  // Overwriting also allows a replay: with 20 expected, subscribing from 5 makes 5 acceptable
  // again instead of being skipped as old.
  stream_seqs_[stream_id] = from_seq;
  return send_request(kind::NetStreamSubscribe, json::to_value(NetStreamSubscribeReq{stream_id, from_seq}));
}

IoResult<NetDialed> BrainClient::net_dial(const json::Value& addr, std::optional<uint64_t> op_id) {
  auto sent = send_request(kind::NetDial, json::to_value(NetDialReq{addr, op_id}));
  if (!sent) return std::unexpected(sent.error());
  return await_reply<NetDialed>(*this, read_deadline_, any_reply);
}

}  // namespace kiv::ipc
