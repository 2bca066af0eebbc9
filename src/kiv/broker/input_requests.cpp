// "input": client bytes for a session's console, run once per (session id, op_id) when an op_id is given and
// acknowledged with "applied" when `ack` holds; while a translated session injects, the bytes wait on its
// floor. "endpoint-input": an envelope for the session serving an endpoint, handed to its translation binary,
// or typed as it is when the session has no working one ("idle-direct").
#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/broker/requests.hpp"
#include "kiv/broker/trace.hpp"

namespace kiv::broker {

namespace {

// True when the bytes were held back on the session's open inject floor (or dropped there, the floor being
// full: they must not overtake what it holds).
bool dispatch_input(const std::optional<TranslationHandle>& translator, InputWriter& input,
                    std::span<const uint8_t> bytes) {
  const FloorHold hold = translator ? hold_if_open(*translator->floor, bytes) : FloorHold::Closed;
  if (hold == FloorHold::Full) input.note_dropped();
  const bool buffered = hold != FloorHold::Closed;
  wedge_trace_line(fmt::format(
      "dispatch_input: {} bytes \u2192 buffered_in_floor={} (false = passes straight to write_input)", bytes.size(),
      buffered));
  return buffered;
}

// The effect of an input: the translator's, else the input writer's. It never fails (a refused enqueue does
// not fail it).
IoResult<void> input_effect(const std::optional<TranslationHandle>& translator, InputWriter& input,
                            std::span<const uint8_t> bytes) {
  if (!dispatch_input(translator, input, bytes)) input.write_input(bytes);
  return {};
}

// The endpoint input found the session table after `waited_us`, holding `sessions` entries.
void trace_inject_lock(const std::string& endpoint, uint64_t waited_us, size_t sessions, bool present) {
  if (!wedge_trace_enabled()) return;
  diag_line(fmt::format("WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} endpoint_present={}",
                        endpoint, waited_us, sessions, present));
}

}  // namespace

HandlerResult handle_input(SessionBroker& broker, ipc::InputReq& req, const ClientWriterPtr& writer) {
  auto bytes = ipc::b64_decode(req.data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad input base64: {}", cut_echo(bytes.error().to_string())));

  auto found = broker.sessions->input(req.session_id);
  if (!found) return std::unexpected(fmt::format("no such session {}", req.session_id));
  const std::shared_ptr<InputWriter> input = std::move(found->input);
  const std::optional<TranslationHandle> translator = std::move(found->translator);
  if (translator && !translator->faulted->load()) (void)send_to_translator(*translator->child, ToBinaryInput{});

  if (!req.op_id) {
    (void)input_effect(translator, *input, *bytes);
    return 0;
  }
  auto outcome = broker.journal->run_once(req.session_id, *req.op_id, EffectKind::Pty,
                                          [&] { return input_effect(translator, *input, *bytes); });
  if (!outcome) return std::unexpected(fmt::format("input enqueue failed: {}", cut_echo(outcome.error().message)));
  if (req.ack) {
    send_frame(writer, ipc::applied_envelope(req.session_id, *req.op_id, *outcome == RunOutcome::AppliedNow));
  }
  return 0;
}

HandlerResult handle_endpoint_input(SessionBroker& broker, ipc::EndpointInputReq& req, const ClientWriterPtr& writer) {
  auto bytes = ipc::b64_decode(req.data_b64);
  if (!bytes) return std::unexpected(fmt::format("bad endpoint-input base64: {}", cut_echo(bytes.error().to_string())));
  const std::string& endpoint = req.endpoint;
  wedge_trace_switched(fmt::format("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", endpoint,
                                   trace_counters().drain_appends.load()));

  EndpointInput found = broker.sessions->input_for_endpoint(endpoint);
  trace_inject_lock(endpoint, found.waited_us, found.sessions, found.found.has_value());

  if (!found.found) {
    wedge_trace_switched(fmt::format(
        "WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT resolved \u2192 "
        "registration/visibility race or reaped)",
        endpoint));
    send_frame(writer, ipc::endpoint_injected_envelope(endpoint, false));
    return 0;
  }

  const std::shared_ptr<InputWriter> input = std::move(found.found->input);
  const std::optional<TranslationHandle> translator = std::move(found.found->translator);
  if (translator && !translator->faulted->load()) {
    switch (translator->requests->try_send(*bytes)) {
      case Offer::Accepted:
        diag_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", endpoint, bytes->size()));
        send_frame(writer, ipc::endpoint_injected_envelope(endpoint, true));
        return 0;
      case Offer::Full:
        // A thousand envelopes already wait for this session's binary: refuse rather than bypass it.
        send_frame(writer, ipc::endpoint_injected_envelope(endpoint, false));
        return 0;
      case Offer::Closed:
        break;  // the worker has ended: raw input from now on
    }
  }

  diag_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)", endpoint,
                        bytes->size()));
  // Delivered only when the bytes are queued for the console; a full input queue drops them.
  const bool queued = input->write_input(*bytes);
  send_frame(writer, ipc::endpoint_injected_envelope(endpoint, queued));
  return 0;
}

}  // namespace kiv::broker
