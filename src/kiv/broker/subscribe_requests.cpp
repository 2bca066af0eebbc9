// "subscribe" and "unsubscribe". A subscription always answers "subscribed" with what it granted (a refusal
// is the busy_controlled outcome, not a failure); its replay and the reply are written by different threads,
// so their order is not fixed.
#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/broker/requests.hpp"
#include "kiv/broker/trace.hpp"

namespace kiv::broker {

namespace {

OutputLogPtr lookup_log(SessionBroker& broker, uint64_t id) {
  std::lock_guard lock(broker.sessions->mu);
  auto it = broker.sessions->entries.find(id);
  return it == broker.sessions->entries.end() ? nullptr : it->second.session;
}

}  // namespace

HandlerResult handle_subscribe(SessionBroker& broker, ipc::SubscribeReq& req, const ClientWriterPtr& writer) {
  const bool tracing = wedge_trace_enabled();
  const uint64_t sid = req.session_id;

  OutputLogPtr log;
  {
    auto t0 = std::chrono::steady_clock::now();
    std::lock_guard lock(broker.sessions->mu);
    if (tracing) wedge_trace_switched(fmt::format("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", sid, micros_since(t0)));
    auto it = broker.sessions->entries.find(sid);
    if (it == broker.sessions->entries.end()) return std::unexpected(fmt::format("no such session {}", sid));
    log = it->second.session;
  }

  ipc::SubscribeOutcome outcome;
  {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_lock lock(log->mu);
    uint64_t waited = micros_since(t0);
    auto t1 = std::chrono::steady_clock::now();
    outcome = attach_subscriber(*log, writer, req.from_seq, req.intent, req.by);
    lock.unlock();
    if (tracing) {
      wedge_trace_switched(fmt::format("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}",
                                       sid, waited, micros_since(t1), trace_counters().drain_appends.load()));
    }
  }

  auto t2 = std::chrono::steady_clock::now();
  send_frame(writer, ipc::subscribed_envelope(sid, outcome));
  if (tracing) wedge_trace_switched(fmt::format("WEDGE_TRACE subscribe sid={} reply_send_us={}", sid, micros_since(t2)));
  return sid;
}

HandlerResult handle_unsubscribe(SessionBroker& broker, ipc::UnsubscribeReq& req, const ClientWriterPtr& writer) {
  OutputLogPtr log = lookup_log(broker, req.session_id);
  if (!log) {
    diag_line(fmt::format("DBG unsubscribe: no session {}", req.session_id));
    return 0;
  }
  std::lock_guard lock(log->mu);
  detach_client(*log, writer);
  return 0;
}

}  // namespace kiv::broker
