// The client end of the local IPC link: connects to a broker's socket, sends a hello of role Brain, sends
// requests and reads replies and events in arrival order on the calling thread, blocking. While reading it
// checks sequence continuity of output per session, of data per stream and of presence: older events are
// skipped silently, a gap fails the read and leaves the expected number in place. No lock and no thread:
// a client belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/ipc/session_payloads.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::ipc {

namespace brain {
// "output" with its bytes decoded.
struct Output {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
  bool operator==(const Output&) const = default;
};
// "net-stream-data" with its bytes decoded.
struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::vector<uint8_t> data;
  bool operator==(const NetStreamData&) const = default;
};
// Any other kind, payload not read ("brain-restarted", "endpoint-injected", ...).
struct Other {
  Envelope envelope;
  bool operator==(const Other&) const = default;
};
}  // namespace brain

// What one read returns; the alternative follows the envelope's kind.
using BrainEvent = std::variant<brain::Output,        // "output"
                                Spawned,              // "spawned"
                                ExitEvent,            // "exit"
                                SubscribedReply,      // "subscribed"
                                SizeEvent,            // "size"
                                DisplacedEvent,       // "displaced"
                                ViewerEvictedEvent,   // "viewer_evicted"
                                AppliedEvent,         // "applied"
                                NetStatusReply,       // "net-status-reply"
                                NetDialed,            // "net-dialed"
                                NetStreamOpened,      // "net-stream-opened"
                                NetSent,              // "net-sent"
                                NetStreamsReply,      // "net-streams-reply"
                                SessionsReply,        // "sessions-reply"
                                PairJoinReply,        // "pair-joined"
                                brain::NetStreamData, // "net-stream-data"
                                NetStreamEof,         // "net-stream-eof"
                                NetPresenceEvent,     // "net-presence-event"
                                ErrorEvent,           // "error"
                                brain::Other>;

class BrainClient {
 public:
  using Duration = std::chrono::milliseconds;

  // Connects to the broker's socket name and sends the hello; nothing is awaited.
  static IoResult<BrainClient> connect_broker(std::string_view name, uint64_t tag);
  // The same on a stream already connected to a broker (sends the hello).
  static IoResult<BrainClient> connect_stream(Stream stream, uint64_t tag);

  IoResult<void> send_request(std::string_view kind, json::Value payload);
  // The deadline is not applied: reads on the stream block until a frame arrives.
  IoResult<Envelope> recv_frame(std::optional<Duration> deadline);
  IoResult<BrainEvent> read_event(std::optional<Duration> deadline);
  IoResult<BrainEvent> next_event() { return read_event(std::nullopt); }
  std::optional<Duration> read_deadline() const { return read_deadline_; }

  // Requests. An "error" frame read while waiting fails the request with kind Other and its message;
  // every other event read meanwhile is discarded (after its sequence check).
  IoResult<NetStatusReply> net_status();
  IoResult<std::vector<NetStreamInfo>> net_streams();
  IoResult<NetStreamOpened> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id);
  // Without an operation id nothing is read back; with one, the "net-sent" carrying that id.
  IoResult<std::optional<NetSent>> net_stream_send(uint64_t stream_id, std::span<const uint8_t> data,
                                                   std::optional<uint64_t> op_id, bool finish);
  // Sets the stream's expected sequence number to from_seq, then sends; waits for nothing.
  IoResult<void> net_stream_subscribe(uint64_t stream_id, uint64_t from_seq);
  IoResult<NetDialed> net_dial(const json::Value& addr, std::optional<uint64_t> op_id);

  uint64_t tag() const { return tag_; }

 private:
  BrainClient(Stream stream, uint64_t tag) : stream_(std::move(stream)), tag_(tag) {}

  IoResult<std::optional<BrainEvent>> decode_event(Envelope envelope);

  Stream stream_;
  std::optional<Duration> read_deadline_;
  std::map<uint64_t, uint64_t> output_seqs_;  // session id -> next expected output seq (0 when absent)
  std::map<uint64_t, uint64_t> stream_seqs_;  // stream id -> next expected data seq
  std::optional<uint64_t> presence_seq_;
  uint64_t tag_ = 0;  // stored for the caller; read by nothing here
  // Frame bodies read and written, their storage kept from one frame to the next.
  std::string read_buf_;
  std::string write_buf_;
};

}  // namespace kiv::ipc
