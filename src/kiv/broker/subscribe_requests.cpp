// "subscribe" and "unsubscribe". A subscription always answers "subscribed" with what it granted (a refusal
// is the busy_controlled outcome, not a failure); its replay and the reply are written by different threads,
// so their order is not fixed.
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/timed_lock.hpp"
#include "kiv/broker/requests.hpp"
#include "kiv/broker/trace.hpp"

namespace kiv::broker {

namespace {

// The steps of a subscription, each written only while the trace is on.
void trace_subscribe_lookup(uint64_t sid, uint64_t waited_us) {
  if (!wedge_trace_enabled()) return;
  diag_line(fmt::format("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", sid, waited_us));
}
void trace_subscribe_attach(uint64_t sid, uint64_t waited_us, uint64_t resolve_us) {
  if (!wedge_trace_enabled()) return;
  diag_line(fmt::format("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}", sid,
                        waited_us, resolve_us, trace_counters().drain_appends.load()));
}
void trace_subscribe_reply(uint64_t sid, uint64_t send_us) {
  if (!wedge_trace_enabled()) return;
  diag_line(fmt::format("WEDGE_TRACE subscribe sid={} reply_send_us={}", sid, send_us));
}

}  // namespace

HandlerResult handle_subscribe(SessionBroker& broker, ipc::SubscribeReq& req, const ClientWriterPtr& writer) {
  const uint64_t sid = req.session_id;

  uint64_t lookup_waited_us = 0;
  const OutputLogPtr log = broker.sessions->log(sid, &lookup_waited_us);
  trace_subscribe_lookup(sid, lookup_waited_us);
  if (!log) return std::unexpected(fmt::format("no such session {}", sid));

  const Subscribed subscribed = log->subscribe(writer, req.from_seq, req.intent, req.by);
  trace_subscribe_attach(sid, subscribed.waited_us, subscribed.resolve_us);
  log->settle_info();

  const TraceTimer reply;
  send_frame(writer, ipc::subscribed_envelope(sid, subscribed.outcome));
  trace_subscribe_reply(sid, reply.micros());
  return sid;
}

HandlerResult handle_unsubscribe(SessionBroker& broker, ipc::UnsubscribeReq& req, const ClientWriterPtr& writer) {
  OutputLogPtr log = broker.sessions->log(req.session_id);
  if (!log) {
    diag_line(fmt::format("DBG unsubscribe: no session {}", req.session_id));
    return 0;
  }
  log->detach_client(writer);
  log->settle_info();
  return 0;
}

}  // namespace kiv::broker
