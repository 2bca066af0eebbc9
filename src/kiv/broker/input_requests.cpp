// "input": client bytes for a session's console, run once per (session id, op_id) when an op_id is given and
// acknowledged with "applied" when `ack` holds. "endpoint-input" needs the inject floor and its translator,
// which this broker does not run; it is refused with an error naming the kind, never answered as delivered.
#include <fmt/format.h>

#include "kiv/broker/requests.hpp"
#include "kiv/broker/trace.hpp"

namespace kiv::broker {

namespace {

// Without a translator nothing is held back: every byte goes straight to the input writer.
bool dispatch_input(std::span<const uint8_t> bytes) {
  const bool buffered = false;
  wedge_trace_line(fmt::format(
      "dispatch_input: {} bytes \u2192 buffered_in_floor={} (false = passes straight to write_input)", bytes.size(),
      buffered));
  return buffered;
}

void route_input(InputWriter& input, std::span<const uint8_t> bytes) {
  if (!dispatch_input(bytes)) input.write_input(bytes);
}

}  // namespace

HandlerResult handle_input(SessionBroker& broker, const json::Value& payload, const ClientWriterPtr& writer) {
  auto req = decode_payload<ipc::InputReq>("input", payload);
  if (!req) return std::unexpected(req.error());
  auto bytes = ipc::b64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", bytes.error().to_string()));

  std::shared_ptr<InputWriter> input;
  {
    std::lock_guard lock(broker.sessions->mu);
    auto it = broker.sessions->entries.find(req->session_id);
    if (it == broker.sessions->entries.end()) return std::unexpected(fmt::format("no such session {}", req->session_id));
    input = it->second.input;
  }

  if (!req->op_id) {
    route_input(*input, *bytes);
    return 0;
  }
  auto outcome = broker.journal->run_once(req->session_id, *req->op_id, EffectKind::Pty, [&]() -> IoResult<void> {
    route_input(*input, *bytes);
    return {};
  });
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", outcome.error().message));
  if (req->ack) {
    send_frame(writer, ipc::applied_envelope(req->session_id, *req->op_id, *outcome == RunOutcome::AppliedNow));
  }
  return 0;
}

HandlerResult handle_endpoint_input(SessionBroker&, const json::Value& payload, const ClientWriterPtr&) {
  auto req = decode_payload<ipc::EndpointInputReq>("endpoint-input", payload);
  if (!req) return std::unexpected(req.error());
  auto bytes = ipc::b64_decode(req->data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", bytes.error().to_string()));
  return std::unexpected("endpoint-input not available: this broker runs without an inject floor");
}

}  // namespace kiv::broker
