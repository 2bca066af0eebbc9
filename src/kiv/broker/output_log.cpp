/*
 * Console chunks come in through output_sink and append, which number them, keep them in a ring
 * and offer one shared envelope to each subscriber's queue while the log is locked. Pump threads
 * empty those queues and write to the clients without taking the log's lock. A subscription copies
 * its replay and installs its queue under one hold of that lock, so no chunk falls between the
 * two. Closing a queue is what ends a pump's live loop, so whatever the pump must know by then, an
 * eviction or an owed "exit", is set before the close. The controller generation tells one attach
 * from the next.
 */
#include "kiv/broker/output_log.hpp"

#include <utility>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/timed_lock.hpp"
#include "kiv/broker/threads.hpp"
#include "kiv/broker/trace.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

bool send_frame(const ClientWriterPtr& writer, const ipc::Envelope& envelope) {
  return writer->write(envelope).has_value();
}

// The result of the write is ignored: a client whose connection has failed simply doesn't get the
// message.
void send_error(const ClientWriterPtr& writer, std::string_view message) {
  send_frame(writer, ipc::record_envelope(ipc::kind::Error, ipc::ErrorEvent{std::string(message)}));
}

OutputLog::OutputLog(uint64_t session_id, uint64_t capacity, std::string endpoint, uint16_t rows, uint16_t cols)
    : session_id(session_id),
      endpoint(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      capacity_(capacity),
      controller_generation_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)),
      info_([&]() -> InfoRecorderPtr {
        // Reads the member, not the parameter of the same name, which has been moved from by now.
        // This relies on `endpoint` being declared before `info_`, since members are initialized
        // in declaration order.
        if (this->endpoint.empty()) return nullptr;
        auto dir = store::perch_dir(this->endpoint);
        return dir ? std::make_shared<InfoRecorder>(std::move(*dir)) : nullptr;
      }()) {}

namespace {

EnvelopePtr output_event(uint64_t session_id, const OutputRecord& r) {
  return std::make_shared<const ipc::Envelope>(ipc::output_envelope(session_id, r.seq, *r.data));
}

// Raises the value and never lowers it: with 7 stored, raise_to(5) leaves 7 and raise_to(9) stores
// 9. A failed exchange reloads `cur`, so the loop ends as soon as another thread has stored
// enough.
void raise_to(std::atomic<uint64_t>& value, uint64_t at_least) {
  uint64_t cur = value.load();
  while (cur < at_least && !value.compare_exchange_weak(cur, at_least)) {
  }
}

// The pumps answer whether their writes still went through when they ended.
bool controller_pump(uint64_t session_id, const ClientWriterPtr& writer, std::vector<OutputRecord> replay,
                     Channel<ControllerItem>::Receiver queue, std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                     std::shared_ptr<std::atomic<uint64_t>> generation_now, uint64_t generation) {
  for (const auto& r : replay) {
    // A replay that another controller's attach overtook stops here.
    if (generation_now->load() != generation) return true;
    if (!send_frame(writer, *output_event(session_id, r))) return false;
    // The replay may jump forward, because chunks older than the ring are gone for good. With the
    // mark at 3 and a replay that starts at 8, writing 8 moves the mark to 9.
    raise_to(*resume_seq, r.seq + 1);
  }
  // The pump may live as long as the session; without this it would keep the replayed chunks in
  // memory after the ring has let them go.
  replay.clear();
  while (auto item = queue.recv()) {
    if (!send_frame(writer, *item->envelope)) return false;
    // Live chunks move the mark only when they are next in line, so a chunk lost to a full queue
    // holds it at the gap. With the mark at 10, writing 10 makes it 11; if 11 was dropped, writing
    // 12 leaves 11, and a replay from there can still fetch the lost chunk. A "displaced" frame
    // has no number and moves nothing.
    if (item->seq) {
      uint64_t expected = *item->seq;
      resume_seq->compare_exchange_strong(expected, *item->seq + 1);
    }
  }
  return true;
}

bool viewer_pump(const ClientWriterPtr& writer, uint64_t session_id, uint16_t rows, uint16_t cols,
                 std::vector<OutputRecord> backlog, Channel<EnvelopePtr>::Receiver queue,
                 const std::shared_ptr<std::atomic<bool>>& evicted) {
  // The size goes first so that the client knows the screen's shape before any output; later sizes
  // come through the queue, in order with the chunks.
  if (!send_frame(writer, ipc::size_envelope(session_id, rows, cols))) return false;
  for (const auto& r : backlog) {
    if (!send_frame(writer, *output_event(session_id, r))) return false;
  }
  backlog.clear();
  while (auto item = queue.recv()) {
    if (!send_frame(writer, **item)) return false;
  }
  // Read only after the queue has closed and run dry. A viewer removed by detach_client has its
  // queue closed with the flag unset, so it ends without this notice.
  if (evicted->load()) return send_frame(writer, ipc::viewer_evicted_envelope(session_id));
  return true;
}

// Starts a pump for `writer`, counted by `exits` until it ends; its "exit", when owed, follows its last frame.
template <class Body>
void start_pump(std::string_view name, const ExitNoticesPtr& exits, const ClientWriterPtr& writer, Body body) {
  // Counted before the thread exists, since a short pump could otherwise end before it was
  // counted. If the thread can't be started, the handler below takes the count back and passes the
  // exception on.
  exits->pump_starting(writer);
  try {
    start_thread(name, [exits, writer, body = std::move(body)]() mutable { exits->pump_ended(writer, body()); });
  } catch (...) {
    exits->pump_ended(writer, false);
    throw;
  }
}

}  // namespace

// Copies pointers to the chunks, not their bytes. With 5 to 9 kept, from 3 gives 5 to 9, from 8
// gives 8 and 9, and from 12 gives nothing; a start older than the ring isn't reported as an
// error.
std::vector<OutputRecord> OutputLog::records_from(uint64_t from_seq) const {
  std::vector<OutputRecord> out;
  for (const auto& r : records_)
    if (r.seq >= from_seq) out.push_back(r);
  return out;
}

// Takes ids because callers collect the refusers while walking `viewers_`, where erasing would
// break their loop. Erasing drops the sender, which closes the queue; were the flag set after
// that, the pump could find the queue closed and end without telling its client.
void OutputLog::evict_viewers(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    it->second.evicted->store(true);
    viewers_.erase(it);
  }
  record_viewer_count();
}

void OutputLog::record_driven_by() const {
  if (info_) info_->want_driven_by(controller_by_locked());
}

void OutputLog::record_viewer_count() const {
  if (info_) info_->want_viewer_count(static_cast<uint32_t>(viewers_.size()));
}

void OutputLog::settle_info() const {
  if (info_) (void)info_->settle();
}

// Called with `mu_` held. Dropping the old subscriber closes its queue, and the new generation
// stops a replay its pump may still be writing. The new pump may run before `controller_` is set,
// but no chunk is missed, because append needs the same lock.
void OutputLog::attach_controller(const ClientWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq) {
  controller_.reset();
  uint64_t generation = controller_generation_->fetch_add(1) + 1;
  auto [sender, receiver] = Channel<ControllerItem>::make(kControllerQueueDepth);
  start_pump("controller pump", exits_, writer,
             [session_id = session_id, writer, replay = records_from(from_seq), receiver = std::move(receiver),
              resume = resume_seq_, gen = controller_generation_, generation]() mutable {
               return controller_pump(session_id, writer, std::move(replay), std::move(receiver), std::move(resume),
                                      std::move(gen), generation);
             });
  // After the child's end the replay is all there is and "exit" follows it; owed before the queue closes, so
  // that a pump that finds its queue closed finds its "exit" owed too.
  if (exited_) {
    exits_->owe(writer);
    sender.close();
  }
  // The stall clock starts at the attach, so a new controller has the full 5 s even if its first
  // chunks are refused.
  controller_ = ControllerSub{std::move(sender), std::move(by), Clock::now(), writer};
  record_driven_by();
}

// The size is captured here, under the lock, so a later apply_size reaches this viewer through its
// queue. The caller records the new viewer count.
void OutputLog::attach_viewer(const ClientWriterPtr& writer, uint64_t from_seq) {
  uint64_t id = next_viewer_id_++;
  auto [sender, receiver] = Channel<EnvelopePtr>::make(kViewerQueueDepth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  start_pump("viewer pump", exits_, writer,
             [writer, session_id = session_id, rows = rows_, cols = cols_, backlog = records_from(from_seq),
              receiver = std::move(receiver), evicted]() mutable {
               return viewer_pump(writer, session_id, rows, cols, std::move(backlog), std::move(receiver), evicted);
             });
  // Owed before the queue closes: a pump that finds its queue closed finds its "exit" owed too.
  if (exited_) {
    exits_->owe(writer);
    sender.close();
  }
  viewers_.emplace(id, ViewerSub{std::move(sender), writer, std::move(evicted)});
}

Subscribed OutputLog::subscribe(const ClientWriterPtr& writer, uint64_t from_seq, ipc::AttachIntent intent,
                                const std::optional<std::string>& by) {
  Subscribed out;
  const TimedLock lock(mu_);
  out.waited_us = lock.waited_us();
  // Started once the lock is held, so the two times don't overlap; this one includes copying the
  // replay and starting the pump thread.
  const TraceTimer resolve;
  out.outcome = attach_subscriber(writer, from_seq, intent, by);
  out.resolve_us = resolve.micros();
  return out;
}

ipc::SubscribeOutcome OutputLog::attach_subscriber(const ClientWriterPtr& writer, uint64_t from_seq,
                                                   ipc::AttachIntent intent, const std::optional<std::string>& by) {
  using Outcome = ipc::SubscribeOutcome;
  if (intent == ipc::AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap) return Outcome{Outcome::BusyControlled, "viewer cap reached"};
    attach_viewer(writer, from_seq);
    record_viewer_count();
    return Outcome{Outcome::Viewer, {}};
  }
  // The same name takes its own place again, as after a reconnect. Two absent names compare equal
  // too, so an unnamed client replaces an unnamed controller.
  if (!controller_ || controller_->by == by) {
    attach_controller(writer, by, from_seq);
    return Outcome{Outcome::Controller, {}};
  }
  // From here on a controller with a different `by` is in place. A client without a name can't
  // contest it and watches instead, even if it asked to take control.
  if (!by) {
    attach_viewer(writer, from_seq);
    record_viewer_count();
    return Outcome{Outcome::Viewer, {}};
  }
  // A named client replaces an unnamed controller without needing the Take intent, and no
  // "displaced" frame is queued.
  if (!controller_->by) {
    attach_controller(writer, by, from_seq);
    return Outcome{Outcome::Controller, {}};
  }
  if (intent == ipc::AttachIntent::Take) {
    auto displaced = std::make_shared<const ipc::Envelope>(ipc::displaced_envelope(session_id, *by));
    // Must come before attach_controller, which drops this queue. If the queue is full, the notice
    // is lost and the takeover goes ahead.
    controller_->queue.try_send(ControllerItem{std::move(displaced), std::nullopt});
    attach_controller(writer, by, from_seq);
    return Outcome{Outcome::TookControl, {}};
  }
  return Outcome{Outcome::BusyControlled, *controller_->by};
}

// Called with `mu_` held. The generation stays as it is; only an attach raises it.
void OutputLog::take_controller() {
  if (!controller_) return;
  // The queue closes when the subscriber is dropped; its pump writes what is queued and ends.
  controller_.reset();
  record_driven_by();
}

void OutputLog::detach_client(const ClientWriterPtr& writer) {
  std::lock_guard lock(mu_);
  if (controller_ && controller_->writer == writer) take_controller();
  bool removed = false;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (it->second.writer == writer) {
      it = viewers_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) record_viewer_count();
}

bool OutputLog::is_controller(const ClientWriterPtr& writer) const {
  std::lock_guard lock(mu_);
  return controller_ && controller_->writer == writer;
}

bool OutputLog::has_controller() const {
  std::lock_guard lock(mu_);
  return controller_.has_value();
}

size_t OutputLog::viewer_count() const {
  std::lock_guard lock(mu_);
  return viewers_.size();
}

std::optional<std::string> OutputLog::controller_by() const {
  std::lock_guard lock(mu_);
  return controller_by_locked();
}

// For callers that already hold `mu_`. The answer is empty both without a controller and with an
// unnamed one; has_controller tells the two apart.
std::optional<std::string> OutputLog::controller_by_locked() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

// Only the first call counts. Subscribers stay registered after their queues close, so
// has_controller and viewer_count still include them until they detach.
void OutputLog::close_for_exit(EnvelopePtr exit) {
  std::lock_guard lock(mu_);
  if (exited_) return;
  exited_ = true;
  exits_->set_exit(std::move(exit));
  // Owed first, then closed: a pump that finds its queue closed finds its "exit" owed too.
  if (controller_) {
    exits_->owe(controller_->writer);
    controller_->queue.close();
  }
  for (auto& [id, v] : viewers_) {
    exits_->owe(v.writer);
    v.queue.close();
  }
}

// The size is stored even after the child's end, so a viewer that attaches later to read the
// replay still gets the last one.
void OutputLog::apply_size(uint16_t rows, uint16_t cols) {
  std::lock_guard lock(mu_);
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty() || exited_) return;
  auto event = std::make_shared<const ipc::Envelope>(ipc::size_envelope(session_id, rows, cols));
  std::vector<uint64_t> refused;
  for (auto& [id, v] : viewers_)
    if (v.queue.try_send(event) != Offer::Accepted) refused.push_back(id);
  if (!refused.empty()) evict_viewers(refused);
}

void OutputLog::check_locked() const {
#if KIV_CHECKS  // the walker: see invariant.hpp
  // The numbers have no holes: with 5 to 9 kept and 10 next, 9 + 1 and 5 + 5 records both give 10.
  const bool numbered = records_.empty() || (records_.back().seq + 1 == next_seq_ &&
                                             records_.front().seq + records_.size() == next_seq_);
  if (records_.size() > capacity_ || !numbered) {
    broken_invariant(fmt::format("session {} keeps {} records of at most {}, up to seq {} of next {}", session_id,
                                 records_.size(), capacity_, records_.empty() ? 0 : records_.back().seq, next_seq_));
  }
#endif
}

std::optional<uint64_t> OutputLog::append_locked(std::span<const uint8_t> data, Clock::time_point now) {
  auto& counters = trace_counters();
  const bool tracing = wedge_trace_enabled();
  const uint64_t seq = next_seq_;
  ++next_seq_;

  OutputRecord record{seq, std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end())};
  // The local `record` outlives the trimming below, so even with a capacity of 0 the chunk is
  // still offered to the subscribers, though none is kept for replay.
  records_.push_back(record);
  while (records_.size() > capacity_) records_.pop_front();
  check_locked();
  // Past the child's end a late chunk is kept for replay only: every subscriber's last frame is its "exit".
  if (exited_) return std::nullopt;

  EnvelopePtr event = output_event(session_id, record);

  if (!viewers_.empty()) {
    // One refusal is enough to evict a viewer, while the controller further down is allowed to
    // miss chunks for a while.
    std::vector<uint64_t> refused;
    for (auto& [id, v] : viewers_)
      if (v.queue.try_send(event) != Offer::Accepted) refused.push_back(id);
    if (!refused.empty()) {
      if (tracing) {
        uint64_t total = counters.total_evicted.fetch_add(refused.size()) + refused.size();
        wedge_trace_switched(fmt::format("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} "
                                         "(drain_appends={})",
                                         refused.size(), seq, total, counters.drain_appends.load()));
      }
      evict_viewers(refused);
    }
  }

  const uint64_t g = controller_generation_->load();
  if (!controller_) return std::nullopt;
  switch (controller_->queue.try_send(ControllerItem{event, seq})) {
    case Offer::Accepted:
      controller_->last_accepted = now;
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
  // A stall is noticed only when a chunk is refused, so a quiet console detaches nobody. With the
  // last accepted chunk at 100 s, one refused at 104 s is just dropped, and one refused at 105 s
  // returns the generation. `now` was taken before the lock was waited for, so an attach in
  // between can leave `last_accepted` later than it; that counts as no stall.
  if (now > controller_->last_accepted && now - controller_->last_accepted >= kControllerStall) return g;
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

void OutputLog::append(std::span<const uint8_t> data, Clock::time_point now) {
  std::optional<uint64_t> detach;
  uint64_t seq = 0;
  uint64_t waited_us = 0;
  {
    const TimedLock lock(mu_);
    waited_us = lock.waited_us();
    // Read under the same lock as the append, so the trace line names the number this chunk is
    // about to get.
    seq = next_seq_;
    detach = append_locked(data, now);
  }
  // Written with the lock let go, so a slow stderr never holds up the session's readers and writers.
  trace_drain_append(waited_us);
  wedge_trace_line(fmt::format("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                               session_id, seq, data.size()));
  if (!detach) return;
  // The lock was let go in between, so another controller may have attached. If generation 3 was
  // found stalled and the count is now 4, the newcomer is left alone.
  std::lock_guard lock(mu_);
  if (controller_generation_->load() == *detach) take_controller();
}

void output_sink(const OutputLogPtr& log, std::span<const uint8_t> data) { log->append(data, OutputLog::Clock::now()); }

}  // namespace kiv::broker
