#include "kiv/broker/output_log.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/timed_lock.hpp"
#include "kiv/broker/trace.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

bool send_frame(const ClientWriterPtr& writer, const ipc::Envelope& envelope) {
  return writer->write(envelope).has_value();
}

void send_error(const ClientWriterPtr& writer, std::string_view message) {
  send_frame(writer, ipc::record_envelope(ipc::kind::Error, ipc::ErrorEvent{std::string(message)}));
}

OutputLog::OutputLog(uint64_t session_id, uint64_t capacity, std::string endpoint, uint16_t rows, uint16_t cols)
    : session_id(session_id),
      endpoint(std::move(endpoint)),
      rows(rows),
      cols(cols),
      capacity(capacity),
      controller_generation(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq(std::make_shared<std::atomic<uint64_t>>(0)),
      info([&]() -> InfoRecorderPtr {
        if (this->endpoint.empty()) return nullptr;
        auto dir = store::perch_dir(this->endpoint);
        return dir ? std::make_shared<InfoRecorder>(std::move(*dir)) : nullptr;
      }()) {}

namespace {

EnvelopePtr output_event(uint64_t session_id, const OutputRecord& r) {
  return std::make_shared<const ipc::Envelope>(ipc::output_envelope(session_id, r.seq, *r.data));
}

void raise_to(std::atomic<uint64_t>& value, uint64_t at_least) {
  uint64_t cur = value.load();
  while (cur < at_least && !value.compare_exchange_weak(cur, at_least)) {
  }
}

void controller_pump(uint64_t session_id, ClientWriterPtr writer, std::vector<OutputRecord> replay,
                     Channel<ControllerItem>::Receiver queue, std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                     std::shared_ptr<std::atomic<uint64_t>> generation_now, uint64_t generation) {
  for (const auto& r : replay) {
    // A replay that another controller's attach overtook stops here.
    if (generation_now->load() != generation) return;
    if (!send_frame(writer, *output_event(session_id, r))) return;
    raise_to(*resume_seq, r.seq + 1);
  }
  replay.clear();
  while (auto item = queue.recv()) {
    if (!send_frame(writer, *item->envelope)) return;
    if (item->seq) {
      uint64_t expected = *item->seq;
      resume_seq->compare_exchange_strong(expected, *item->seq + 1);
    }
  }
}

void viewer_pump(ClientWriterPtr writer, uint64_t session_id, uint16_t rows, uint16_t cols,
                 std::vector<OutputRecord> backlog, Channel<EnvelopePtr>::Receiver queue,
                 std::shared_ptr<std::atomic<bool>> evicted) {
  if (!send_frame(writer, ipc::size_envelope(session_id, rows, cols))) return;
  for (const auto& r : backlog) {
    if (!send_frame(writer, *output_event(session_id, r))) return;
  }
  backlog.clear();
  while (auto item = queue.recv()) {
    if (!send_frame(writer, **item)) return;
  }
  if (evicted->load()) send_frame(writer, ipc::viewer_evicted_envelope(session_id));
}

std::vector<OutputRecord> records_from(const OutputLog& log, uint64_t from_seq) {
  std::vector<OutputRecord> out;
  for (const auto& r : log.records)
    if (r.seq >= from_seq) out.push_back(r);
  return out;
}

template <class F>
void start_detached(std::string_view name, F&& body) {
  std::thread([name, body = std::forward<F>(body)]() mutable { run_guarded(name, body); }).detach();
}

// Removes the viewers, sets their evicted flag before their queue closes, and records the count.
void evict_viewers(OutputLog& log, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = log.viewers.find(id);
    if (it == log.viewers.end()) continue;
    it->second.evicted->store(true);
    log.viewers.erase(it);
  }
  record_viewer_count(log);
}

}  // namespace

void record_driven_by(const OutputLog& log) {
  if (log.info) log.info->want_driven_by(controller_by(log));
}

void record_viewer_count(const OutputLog& log) {
  if (log.info) log.info->want_viewer_count(static_cast<uint32_t>(log.viewers.size()));
}

void settle_info(const OutputLog& log) {
  if (log.info) (void)log.info->settle();
}

void attach_controller(OutputLog& log, const ClientWriterPtr& writer, std::optional<std::string> by,
                       uint64_t from_seq) {
  log.controller.reset();
  uint64_t generation = log.controller_generation->fetch_add(1) + 1;
  auto [sender, receiver] = Channel<ControllerItem>::make(kControllerQueueDepth);
  start_detached("controller pump",
                 [session_id = log.session_id, writer, replay = records_from(log, from_seq),
                  receiver = std::move(receiver), resume = log.resume_seq, gen = log.controller_generation,
                  generation]() mutable {
                   controller_pump(session_id, std::move(writer), std::move(replay), std::move(receiver),
                                   std::move(resume), std::move(gen), generation);
                 });
  log.controller = ControllerSub{std::move(sender), std::move(by), log.now(), writer};
  record_driven_by(log);
}

void attach_viewer(OutputLog& log, const ClientWriterPtr& writer, uint64_t from_seq) {
  uint64_t id = log.next_viewer_id++;
  auto [sender, receiver] = Channel<EnvelopePtr>::make(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  start_detached("viewer pump", [writer, session_id = log.session_id, rows = log.rows, cols = log.cols,
                                 backlog = records_from(log, from_seq), receiver = std::move(receiver),
                                 evicted]() mutable {
    viewer_pump(std::move(writer), session_id, rows, cols, std::move(backlog), std::move(receiver),
                std::move(evicted));
  });
  log.viewers.emplace(id, ViewerSub{std::move(sender), writer, std::move(evicted)});
}

ipc::SubscribeOutcome attach_subscriber(OutputLog& log, const ClientWriterPtr& writer, uint64_t from_seq,
                                        ipc::AttachIntent intent, const std::optional<std::string>& by) {
  using Outcome = ipc::SubscribeOutcome;
  if (intent == ipc::AttachIntent::Viewer) {
    if (log.viewers.size() >= kViewerCap) return Outcome{Outcome::BusyControlled, "viewer cap reached"};
    attach_viewer(log, writer, from_seq);
    record_viewer_count(log);
    return Outcome{Outcome::Viewer, {}};
  }
  if (!log.controller || log.controller->by == by) {
    attach_controller(log, writer, by, from_seq);
    return Outcome{Outcome::Controller, {}};
  }
  if (!by) {
    attach_viewer(log, writer, from_seq);
    record_viewer_count(log);
    return Outcome{Outcome::Viewer, {}};
  }
  if (!log.controller->by) {
    attach_controller(log, writer, by, from_seq);
    return Outcome{Outcome::Controller, {}};
  }
  if (intent == ipc::AttachIntent::Take) {
    auto displaced = std::make_shared<const ipc::Envelope>(ipc::displaced_envelope(log.session_id, *by));
    log.controller->queue.try_send(ControllerItem{std::move(displaced), std::nullopt});
    attach_controller(log, writer, by, from_seq);
    return Outcome{Outcome::TookControl, {}};
  }
  return Outcome{Outcome::BusyControlled, *log.controller->by};
}

void take_controller(OutputLog& log) {
  if (!log.controller) return;
  // The queue closes when the subscriber is dropped; its pump writes what is queued and ends.
  log.controller.reset();
  record_driven_by(log);
}

void detach_client(OutputLog& log, const ClientWriterPtr& writer) {
  if (log.controller && log.controller->writer == writer) take_controller(log);
  bool removed = false;
  for (auto it = log.viewers.begin(); it != log.viewers.end();) {
    if (it->second.writer == writer) {
      it = log.viewers.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) record_viewer_count(log);
}

bool is_controller(const OutputLog& log, const ClientWriterPtr& writer) {
  return log.controller && log.controller->writer == writer;
}

std::optional<std::string> controller_by(const OutputLog& log) {
  if (!log.controller) return std::nullopt;
  return log.controller->by;
}

void apply_size(OutputLog& log, uint16_t rows, uint16_t cols) {
  log.rows = rows;
  log.cols = cols;
  if (log.viewers.empty()) return;
  auto event = std::make_shared<const ipc::Envelope>(ipc::size_envelope(log.session_id, rows, cols));
  std::vector<uint64_t> refused;
  for (auto& [id, v] : log.viewers)
    if (v.queue.try_send(event) != Offer::Accepted) refused.push_back(id);
  if (!refused.empty()) evict_viewers(log, refused);
}

std::optional<uint64_t> OutputLog::append(std::span<const uint8_t> data) {
  auto& counters = trace_counters();
  const bool tracing = wedge_trace_enabled();
  const uint64_t seq = next_seq;
  wedge_trace_line(fmt::format("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                               session_id, seq, data.size()));
  ++next_seq;

  OutputRecord record{seq, std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end())};
  records.push_back(record);
  while (records.size() > capacity) records.pop_front();

  EnvelopePtr event = output_event(session_id, record);

  if (!viewers.empty()) {
    std::vector<uint64_t> refused;
    for (auto& [id, v] : viewers)
      if (v.queue.try_send(event) != Offer::Accepted) refused.push_back(id);
    if (!refused.empty()) {
      if (tracing) {
        uint64_t total = counters.total_evicted.fetch_add(refused.size()) + refused.size();
        wedge_trace_switched(fmt::format("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} "
                                         "(drain_appends={})",
                                         refused.size(), seq, total, counters.drain_appends.load()));
      }
      evict_viewers(*this, refused);
    }
  }

  const uint64_t g = controller_generation->load();
  if (!controller) return std::nullopt;
  switch (controller->queue.try_send(ControllerItem{event, seq})) {
    case Offer::Accepted:
      controller->last_accepted = now();
      if (tracing) {
        uint64_t ok = counters.ctrl_ok.fetch_add(1) + 1;
        if (ok % 2000 == 0) {
          wedge_trace_switched(fmt::format("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok,
                                           counters.ctrl_drop.load(), counters.drain_appends.load()));
        }
      }
      return std::nullopt;
    case Offer::Closed:
      return g;
    case Offer::Full:
      break;
  }
  auto t = now();
  if (t > controller->last_accepted && t - controller->last_accepted >= kControllerStall) return g;
  if (tracing) {
    uint64_t drop = counters.ctrl_drop.fetch_add(1) + 1;
    if (drop == 1 || drop % 2000 == 0) {
      wedge_trace_switched(fmt::format(
          "WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})", drop,
          counters.drain_appends.load()));
    }
  }
  return std::nullopt;
}

namespace {

// A drain append that waited `waited_us` for its log: counted, and every 2000th written, while the trace is on.
void trace_drain_append(uint64_t waited_us) {
  if (!wedge_trace_enabled()) return;
  auto& counters = trace_counters();
  const uint64_t appends = counters.drain_appends.fetch_add(1) + 1;
  const uint64_t total = counters.acquire_wait_total_us.fetch_add(waited_us) + waited_us;
  raise_to(counters.acquire_wait_max_us, waited_us);
  if (appends % 2000 == 0) {
    wedge_trace_switched(fmt::format("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}",
                                     appends, total, counters.acquire_wait_max_us.load()));
  }
}

}  // namespace

void output_sink(const OutputLogPtr& log, std::span<const uint8_t> data) {
  std::optional<uint64_t> detach;
  {
    const TimedLock lock(log->mu);
    trace_drain_append(lock.waited_us());
    detach = log->append(data);
  }
  if (!detach) return;
  std::lock_guard lock(log->mu);
  if (log->controller_generation->load() == *detach) take_controller(*log);
}

}  // namespace kiv::broker
