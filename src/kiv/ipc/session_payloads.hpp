// Session vocabulary of the local IPC link: the request records a client sends to start, attach to, feed,
// resize, list and end terminal sessions, the broker's replies, and the events it pushes to attached clients,
// with the builders that wrap a record into the envelope of its kind. Absent optional members are written as
// null. Binary data travels in `data_b64` keys (kiv::json::b64_encode / b64_decode). Plain values, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/base64.hpp"
#include "kiv/json/record.hpp"
#include "kiv/ipc/frame.hpp"

namespace kiv::ipc {

using json::b64_decode;
using json::b64_encode;

// Message kinds of the session side (note the underscore of "viewer_evicted").
namespace kind {
// These texts are the wire protocol itself, so changing one cuts off peers that still use the old
// text.
inline constexpr std::string_view Spawn = "spawn";
inline constexpr std::string_view Subscribe = "subscribe";
inline constexpr std::string_view Unsubscribe = "unsubscribe";
inline constexpr std::string_view Input = "input";
inline constexpr std::string_view Resize = "resize";
inline constexpr std::string_view Kill = "kill";
inline constexpr std::string_view Sessions = "sessions";
// Hyphens join the words here, unlike in "viewer_evicted", so a kind can't be derived mechanically
// from its constant's name.
inline constexpr std::string_view EndpointInput = "endpoint-input";
inline constexpr std::string_view BrainRestart = "brain-restart";
inline constexpr std::string_view Spawned = "spawned";
inline constexpr std::string_view Subscribed = "subscribed";
inline constexpr std::string_view Applied = "applied";
// Differs from the request's "sessions", so the kind alone tells a request from its reply.
inline constexpr std::string_view SessionsReply = "sessions-reply";
inline constexpr std::string_view EndpointInjected = "endpoint-injected";
inline constexpr std::string_view BrainRestarted = "brain-restarted";
inline constexpr std::string_view Error = "error";
inline constexpr std::string_view Output = "output";
inline constexpr std::string_view Size = "size";
inline constexpr std::string_view Exit = "exit";
inline constexpr std::string_view Displaced = "displaced";
inline constexpr std::string_view ViewerEvicted = "viewer_evicted";
}  // namespace kind

// How a client asks to attach to a session; "control" when the key is missing.
enum class AttachIntent { Viewer, Control, Take };
// The unnamed argument only selects the overload by its type; its value is never read.
constexpr auto json_enum(AttachIntent) {
  return json::enum_def<AttachIntent>(
      "AttachIntent",
      {{AttachIntent::Viewer, "viewer"}, {AttachIntent::Control, "control"}, {AttachIntent::Take, "take"}});
}
// Initialises SubscribeReq::intent, so a request built in code without an intent asks for the same
// thing as one whose key is missing.
constexpr AttachIntent attach_intent_default() { return AttachIntent::Control; }
constexpr bool default_ack() { return true; }

// Members reach the wire through json_record, which ties each key to a member pointer. A new
// member therefore needs an entry there as well, while operator== picks it up by itself.
struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;
  // Absent and empty differ: nullopt is written as null, an empty string as "".
  std::optional<std::string> cwd;
  // A map holds one value per variable name and iterates in name order, so equal environments
  // compare equal whatever order they were filled in.
  std::map<std::string, std::string> env;
  std::optional<std::string> translation_binary;
  bool operator==(const SpawnReq&) const = default;
  static constexpr auto json_record = json::record<SpawnReq>("SpawnReq",  //
      json::field("program", &SpawnReq::program),
      json::field("args", &SpawnReq::args, json::Default),
      json::field("rows", &SpawnReq::rows),
      json::field("cols", &SpawnReq::cols),
      json::field("endpoint", &SpawnReq::endpoint, json::Default),
      json::field("cwd", &SpawnReq::cwd),
      json::field("env", &SpawnReq::env, json::Default),
      json::field("translation_binary", &SpawnReq::translation_binary));
};

// Input for one session, addressed by id. data_b64 must already be encoded when the record is
// filled, since the record stores plain text and doesn't convert it: the bytes of "ls" and a
// newline become "bHMK".
struct InputReq {
  uint64_t session_id = 0;
  std::string data_b64;
  // Zero is an id like any other; only nullopt means that none was given. AppliedEvent::op_id is
  // not optional, so an input without an id has no number for such an event to carry.
  std::optional<uint64_t> op_id;
  bool ack = default_ack();
  bool operator==(const InputReq&) const = default;
  static constexpr auto json_record = json::record<InputReq>("InputReq",  //
      json::field("session_id", &InputReq::session_id),
      json::field("data_b64", &InputReq::data_b64),
      json::field("op_id", &InputReq::op_id),
      json::field("ack", &InputReq::ack, json::Default));
};

// rows comes before cols here and in SizeEvent. Both are uint16_t, so swapped values in a braced
// initialiser still compile.
struct ResizeReq {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const ResizeReq&) const = default;
  static constexpr auto json_record = json::record<ResizeReq>("ResizeReq",  //
      json::field("session_id", &ResizeReq::session_id),
      json::field("rows", &ResizeReq::rows),
      json::field("cols", &ResizeReq::cols));
};

// Has the same shape as UnsubscribeReq, so only the envelope's kind tells ending a session from
// leaving it. Read the kind before choosing the record.
struct KillReq {
  uint64_t session_id = 0;
  bool operator==(const KillReq&) const = default;
  static constexpr auto json_record =
      json::record<KillReq>("KillReq", json::field("session_id", &KillReq::session_id));
};

struct UnsubscribeReq {
  uint64_t session_id = 0;
  bool operator==(const UnsubscribeReq&) const = default;
  static constexpr auto json_record =
      json::record<UnsubscribeReq>("UnsubscribeReq", json::field("session_id", &UnsubscribeReq::session_id));
};

// Names the session, the sequence number to start from and the kind of attachment wanted; the
// answer is a SubscribedReply whose role says what was granted.
struct SubscribeReq {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  AttachIntent intent = attach_intent_default();
  // Optional here but a plain string in DisplacedEvent and SubscribeOutcome, so code that passes
  // the label on must choose a text for a client that gave none.
  std::optional<std::string> by;
  bool operator==(const SubscribeReq&) const = default;
  static constexpr auto json_record = json::record<SubscribeReq>("SubscribeReq",  //
      json::field("session_id", &SubscribeReq::session_id),
      json::field("from_seq", &SubscribeReq::from_seq),
      json::field("intent", &SubscribeReq::intent, json::Default),
      json::field("by", &SubscribeReq::by));
};

// Addressed by endpoint name instead of session id, and without op_id or ack. EndpointInjected
// repeats the name, which lets the sender match the answer to its request.
struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  bool operator==(const EndpointInputReq&) const = default;
  static constexpr auto json_record = json::record<EndpointInputReq>("EndpointInputReq",  //
      json::field("endpoint", &EndpointInputReq::endpoint),
      json::field("data_b64", &EndpointInputReq::data_b64));
};

struct Spawned {
  uint64_t session_id = 0;
  // A process id that isn't known is nullopt, written as null, and not 0.
  std::optional<uint32_t> pid;
  bool operator==(const Spawned&) const = default;
  static constexpr auto json_record = json::record<Spawned>("Spawned",  //
      json::field("session_id", &Spawned::session_id),
      json::field("pid", &Spawned::pid));
};

struct ExitEvent {
  uint64_t session_id = 0;
  // Signed, and optional so that "no code" stays distinct from success: code 0 is written as 0,
  // nullopt as null.
  std::optional<int32_t> code;
  bool operator==(const ExitEvent&) const = default;
  static constexpr auto json_record = json::record<ExitEvent>("ExitEvent",  //
      json::field("session_id", &ExitEvent::session_id),
      json::field("code", &ExitEvent::code));
};

// Carries the same three values as ResizeReq but travels as an event under its own kind, "size".
struct SizeEvent {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const SizeEvent&) const = default;
  static constexpr auto json_record = json::record<SizeEvent>("SizeEvent",  //
      json::field("session_id", &SizeEvent::session_id),
      json::field("rows", &SizeEvent::rows),
      json::field("cols", &SizeEvent::cols));
};

// Holds text only. The payload names neither a session nor an op_id, so it can't by itself say
// which request failed.
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
  static constexpr auto json_record =
      json::record<ErrorEvent>("ErrorEvent", json::field("message", &ErrorEvent::message));
};

// seq is the caller's number, passed through output_envelope unchanged. The text in data_b64 is
// about a third longer than the bytes it stands for, so its length must not be used as a byte
// count.
struct OutputEvent {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  bool operator==(const OutputEvent&) const = default;
  static constexpr auto json_record = json::record<OutputEvent>("OutputEvent",  //
      json::field("session_id", &OutputEvent::session_id),
      json::field("seq", &OutputEvent::seq),
      json::field("data_b64", &OutputEvent::data_b64));
};

// Answers for one operation: session_id and op_id together identify the input, and applied_now
// carries the caller's flag unchanged.
struct AppliedEvent {
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  bool operator==(const AppliedEvent&) const = default;
  static constexpr auto json_record = json::record<AppliedEvent>("AppliedEvent",  //
      json::field("session_id", &AppliedEvent::session_id),
      json::field("op_id", &AppliedEvent::op_id),
      json::field("applied_now", &AppliedEvent::applied_now, json::Default));
};

struct SessionInfo {
  uint64_t session_id = 0;
  std::string endpoint;
  uint64_t resume_seq = 0;
  // nullopt is written as null and stays distinct from a controller whose label is empty.
  std::optional<std::string> controller_by;
  bool operator==(const SessionInfo&) const = default;
  static constexpr auto json_record = json::record<SessionInfo>("SessionInfo",  //
      json::field("session_id", &SessionInfo::session_id),
      json::field("endpoint", &SessionInfo::endpoint, json::Default),
      json::field("resume_seq", &SessionInfo::resume_seq, json::Default),
      json::field("controller_by", &SessionInfo::controller_by));
};

// Wraps the list in an object, so the payload is an object even with no sessions, when the key
// holds an empty array.
struct SessionsReply {
  std::vector<SessionInfo> sessions;
  bool operator==(const SessionsReply&) const = default;
  static constexpr auto json_record =
      json::record<SessionsReply>("SessionsReply", json::field("sessions", &SessionsReply::sessions, json::Default));
};

struct DisplacedEvent {
  uint64_t session_id = 0;
  std::string by;
  bool operator==(const DisplacedEvent&) const = default;
  static constexpr auto json_record = json::record<DisplacedEvent>("DisplacedEvent",  //
      json::field("session_id", &DisplacedEvent::session_id),
      json::field("by", &DisplacedEvent::by));
};

struct ViewerEvictedEvent {
  uint64_t session_id = 0;
  bool operator==(const ViewerEvictedEvent&) const = default;
  static constexpr auto json_record = json::record<ViewerEvictedEvent>(
      "ViewerEvictedEvent", json::field("session_id", &ViewerEvictedEvent::session_id));
};

// Serves as the payload of the kind with the same name; inside namespace kind that name is a
// string, so write kind::EndpointInjected for the text.
struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  bool operator==(const EndpointInjected&) const = default;
  static constexpr auto json_record = json::record<EndpointInjected>("EndpointInjected",  //
      json::field("endpoint", &EndpointInjected::endpoint),
      json::field("delivered", &EndpointInjected::delivered));
};

// The payload is this one flag, with no session or endpoint, so it concerns no particular
// terminal.
struct BrainRestarted {
  bool honored = false;
  bool operator==(const BrainRestarted&) const = default;
  static constexpr auto json_record =
      json::record<BrainRestarted>("BrainRestarted", json::field("honored", &BrainRestarted::honored));
};

// What a subscription granted; written inside the reply object, tagged by "role".
struct SubscribeOutcome {
  // The values 0 to 3 index the role texts of the codec. A new enumerator needs its text at the
  // same position there; inserting one in the middle without that shifts the roles after it.
  enum Variant { Controller, Viewer, BusyControlled, TookControl };
  Variant variant = Controller;
  std::string by;  // BusyControlled only: the current controller's label
  // Compares by for every variant, though only BusyControlled writes it. Leave it empty otherwise:
  // Viewer with label "x" is written as {"role":"viewer"} and read back with an empty label, which
  // is unequal.
  bool operator==(const SubscribeOutcome&) const = default;
};

// One flat object: session_id, role, and by for BusyControlled. No positional form.
struct SubscribedReply {
  uint64_t session_id = 0;
  SubscribeOutcome outcome;
  bool operator==(const SubscribedReply&) const = default;
};

// Builders: the record as a payload value inside an envelope of its kind.
Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols);
// The bytes are encoded during the call, so the span need not outlive it.
Envelope output_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes);
Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(uint64_t session_id);
// Copies the label into the record, so the view only has to stay valid during the call.
Envelope displaced_envelope(uint64_t session_id, std::string_view by);
Envelope subscribed_envelope(uint64_t session_id, const SubscribeOutcome& outcome);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);

// Any record as the payload of an envelope of the given kind (for the replies their senders build).
template <class T>
Envelope record_envelope(std::string_view kind, const T& record) {
  // Nothing ties the kind to the record's type: a SizeEvent under kind::Resize compiles too, so
  // the caller must pair them correctly.
  return envelope_new(kind, json::to_value(record));
}

}  // namespace kiv::ipc

namespace kiv::json {

// A specialisation must be declared before anything instantiates the codec for its type, which is
// why it stands in the header next to the type.
template <>
struct Codec<ipc::SubscribeOutcome> {
  static constexpr std::string_view expecting = "enum SubscribeOutcome";
  // The tag and its keys as an object: {"role":...} or {"role":"busy_controlled","by":...}.
  static Value write(const ipc::SubscribeOutcome& outcome);
  // Fails on a value that isn't an object, a role that is missing, not a string or unknown, and a
  // busy_controlled without a readable by.
  static ReadResult<ipc::SubscribeOutcome> read(const Value& value);
};

template <>
struct Codec<ipc::SubscribedReply> {
  // Goes into the error that read gives for a value that isn't an object.
  static constexpr std::string_view expecting = "struct SubscribedReply";
  static Value write(const ipc::SubscribedReply& reply);
  // Accepts the keys in any order, since session_id is split off before the outcome is read.
  static ReadResult<ipc::SubscribedReply> read(const Value& value);
};

}  // namespace kiv::json
