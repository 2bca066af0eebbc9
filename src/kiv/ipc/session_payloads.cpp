/*
 * Wraps session events and replies into envelopes and converts subscription outcomes to and from
 * JSON. Each builder fills a record and hands it to record_envelope, which picks the JSON form by
 * the record's type. The outcome has a hand-written codec because its keys depend on the role, and
 * the reply's codec calls it in both directions to keep those keys beside session_id in one flat
 * object.
 */
#include "kiv/ipc/session_payloads.hpp"

#include <array>

namespace kiv::ipc {

Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return record_envelope(kind::Size, SizeEvent{session_id, rows, cols});
}

Envelope output_envelope(uint64_t session_id, uint64_t seq, std::span<const uint8_t> bytes) {
  // JSON strings can't hold arbitrary bytes, so terminal output travels as padded base64: 4 bytes
  // become 8 characters.
  return record_envelope(kind::Output, OutputEvent{session_id, seq, b64_encode(bytes)});
}

Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return record_envelope(kind::Applied, AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_envelope(uint64_t session_id) {
  return record_envelope(kind::ViewerEvicted, ViewerEvictedEvent{session_id});
}

Envelope displaced_envelope(uint64_t session_id, std::string_view by) {
  return record_envelope(kind::Displaced, DisplacedEvent{session_id, std::string(by)});
}

Envelope subscribed_envelope(uint64_t session_id, const SubscribeOutcome& outcome) {
  return record_envelope(kind::Subscribed, SubscribedReply{session_id, outcome});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return record_envelope(kind::EndpointInjected, EndpointInjected{std::string(endpoint), delivered});
}

}  // namespace kiv::ipc

namespace kiv::json {
namespace {

using ipc::SubscribeOutcome;

// Indexed by SubscribeOutcome::Variant when writing and cast back to it when reading, so the order
// must match the enum: BusyControlled is 2 and so is "busy_controlled".
constexpr std::array<std::string_view, 4> kRoleTexts = {"controller", "viewer", "busy_controlled", "took_control"};

}  // namespace

Value Codec<SubscribeOutcome>::write(const SubscribeOutcome& outcome) {
  Value out = Value::object();
  out["role"] = std::string(kRoleTexts[outcome.variant]);
  // A label held with another role is dropped here.
  if (outcome.variant == SubscribeOutcome::BusyControlled) out["by"] = outcome.by;
  return out;
}

ReadResult<SubscribeOutcome> Codec<SubscribeOutcome>::read(const Value& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "internally tagged enum SubscribeOutcome"));
  auto role = value.find("role");
  if (role == value.end()) return std::unexpected(missing_field("role"));
  if (!role->is_string()) return std::unexpected(invalid_type(*role, "variant identifier"));
  const auto& text = role->get_ref<const std::string&>();
  for (size_t i = 0; i < kRoleTexts.size(); ++i) {
    if (kRoleTexts[i] != text) continue;
    // The position of the matching text is the variant's value, so "viewer" at index 1 gives
    // Viewer.
    SubscribeOutcome out{static_cast<SubscribeOutcome::Variant>(i), {}};
    if (out.variant == SubscribeOutcome::BusyControlled) {
      auto by = value.find("by");
      if (by == value.end()) return std::unexpected(missing_field("by"));
      auto r = Codec<std::string>::read(*by);
      if (!r) return std::unexpected(r.error());
      out.by = std::move(*r);
    }
    return out;
  }
  return std::unexpected(unknown_variant(text, kRoleTexts));
}

Value Codec<ipc::SubscribedReply>::write(const ipc::SubscribedReply& reply) {
  Value out = Value::object();
  out["session_id"] = reply.session_id;
  const Value outcome = Codec<SubscribeOutcome>::write(reply.outcome);
  // Neither "role" nor "by" collides with session_id, so the merge overwrites nothing.
  for (const auto& [key, v] : outcome.items()) out[key] = v;
  return out;
}

// session_id is taken as a member; every other key is set aside and the outcome read from those.
ReadResult<ipc::SubscribedReply> Codec<ipc::SubscribedReply>::read(const Value& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
  std::optional<uint64_t> session_id;
  Value rest = Value::object();
  for (const auto& [key, v] : value.items()) {
    if (key != "session_id") {
      rest[key] = v;
      continue;
    }
    if (session_id) return std::unexpected(duplicate_field(key));
    auto r = Codec<uint64_t>::read(v);
    if (!r) return std::unexpected(r.error());
    session_id = *r;
  }
  if (!session_id) return std::unexpected(missing_field("session_id"));
  // Runs after the session_id check, so a missing id is reported ahead of a bad role. From
  // {"session_id":7,"role":"viewer"} only {"role":"viewer"} arrives here; unknown keys arrive too
  // and are ignored.
  auto outcome = Codec<SubscribeOutcome>::read(rest);
  if (!outcome) return std::unexpected(outcome.error());
  return ipc::SubscribedReply{*session_id, std::move(*outcome)};
}

}  // namespace kiv::json
