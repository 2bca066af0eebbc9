#include "kiv/net/stream_log.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/timed_lock.hpp"

namespace kiv::net {

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

namespace {

// A chunk appended after its log's lock was waited for `waited_us`: counted while the trace is on, and named
// when the log has no subscriber to take it.
void trace_append(uint64_t stream_id, uint64_t waited_us, uint64_t seq, bool subscribed) {
  if (!wedge_trace_enabled()) return;
  auto& c = stream_trace_counters();
  c.stream_appends.fetch_add(1);
  c.stream_append_wait_total_us.fetch_add(waited_us);
  uint64_t max = c.stream_append_wait_max_us.load();
  while (waited_us > max && !c.stream_append_wait_max_us.compare_exchange_weak(max, waited_us)) {
  }
  if (!subscribed)
    diag_line(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id, seq));
}

// A chunk the pump wrote to its subscriber (the live send): the first, every 256th and every failed one named.
void trace_live_send(uint64_t stream_id, uint64_t seq, bool write_ok) {
  if (!wedge_trace_enabled()) return;
  const uint64_t count = stream_trace_counters().live_sends.fetch_add(1) + 1;
  if (count == 1 || count % 256 == 0 || !write_ok)
    diag_line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id, seq, count,
                          write_ok));
}

// A subscriber attached after its log's lock was waited for `waited_us`, the attach taking `attach_us`.
void trace_attach(uint64_t stream_id, uint64_t waited_us, uint64_t attach_us) {
  if (!wedge_trace_enabled()) return;
  auto& c = stream_trace_counters();
  diag_line(fmt::format(
      "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
      "stream_append_wait_total_us={} stream_append_wait_max_us={}",
      stream_id, waited_us, attach_us, c.stream_append_wait_total_us.load(), c.stream_append_wait_max_us.load()));
}

ChunkCharge charge_of(const ChunkBytes& data) {
  const size_t size = data.bytes().size();
  return ChunkCharge{size, data.slab() ? size : 0, data.cost()};
}

}  // namespace

StreamLog::~StreamLog() {
  std::lock_guard lock(core_->mu);
  if (budget_) {
    std::optional<uint64_t> front;
    if (!core_->records.empty()) front = core_->records.front().stamp;
    budget_->released(party_, front, held_);
  }
  core_->close();
}

void StreamLog::append(std::span<const uint8_t> chunk) { append_kept([&] { return packer_.keep(chunk); }); }

void StreamLog::append(std::vector<uint8_t>&& chunk) {
  append_kept([&] { return packer_.keep(std::move(chunk)); });
}

template <class Keep>
void StreamLog::append_kept(Keep&& keep) {
  {
    const TimedLock lock(core_->mu);
    trace_append(stream_id_, lock.waited_us(), core_->next_seq, core_->subscriber != nullptr);
    append_locked(keep());
  }
  if (budget_) budget_->trim();
}

void StreamLog::append_locked(ChunkBytes data) {
  StreamRecord record{core_->next_seq, budget_ ? budget_->next_stamp() : 0, std::move(data)};
  const ChunkCharge charge = charge_of(record.data);
  const uint64_t stamp = record.stamp;
  core_->push(std::move(record));
  held_ += charge;
  if (budget_) {
    auto self = weak_from_this();
    if (self.expired()) broken_invariant("a stream log under a byte budget is not shared");
    budget_->kept(party_, stamp, charge, core_->records.size() == 1, self);
  }
  // Trimmed after the push: a subscriber that keeps up was handed the chunk, even in a log that keeps none.
  // What the subscriber has yet to take stays; its reader holds back before it reads on (hold_reading).
  while (core_->records.size() > capacity_ && !core_->pinned_front()) pop_oldest_locked();
  packer_.let_go_unused();
}

void StreamLog::pop_oldest_locked() {
  const StreamRecord oldest = core_->pop_oldest();
  const ChunkCharge charge = charge_of(oldest.data);
  held_ -= charge;
  if (!budget_) return;
  std::optional<uint64_t> next;
  if (!core_->records.empty()) next = core_->records.front().stamp;
  budget_->dropped(party_, oldest.stamp, charge, next, weak_from_this());
}

bool StreamLog::drop_oldest_if(uint64_t stamp) {
  std::lock_guard lock(core_->mu);
  const auto& records = core_->records;
  if (records.empty() || records.front().stamp != stamp) return true;  // moved on: the budget looks again
  if (core_->pinned_front()) return false;
  // A slab stays resident while any of its chunks is kept, so the chunk goes with the rest of its slab, and
  // with the small chunks of their own that came among them.
  size_t count = 1;
  if (const platform::HugeSlab* slab = records.front().data.slab()) {
    for (size_t i = 1; i < records.size() && (records[i].data.slab() == slab || !records[i].data.slab()); ++i)
      if (records[i].data.slab() == slab) count = i + 1;
  }
  for (; count > 0 && !core_->pinned_front(); --count) pop_oldest_locked();
  packer_.let_go_unused();
  return true;
}

void StreamLog::start_pump_of(std::shared_ptr<Core::Sub> sub) {
  start_pump(
      core_, std::move(sub), spawn_,
      // One body buffer for the pump's life: a fresh 87 KiB string a chunk costs more in page faults than in
      // encoding.
      [stream_id = stream_id_, body = std::string()](ipc::ClientWriter& w, const StreamRecord& r,
                                                      const std::atomic<bool>* give_up) mutable {
        auto encoded = ipc::net_stream_data_body_into(body, stream_id, r.seq, r.data.bytes());
        if (!encoded) return true;
        const bool ok = w.write_body(body, give_up).has_value();
        trace_live_send(stream_id, r.seq, ok);
        return ok;
      },
      [stream_id = stream_id_](ipc::ClientWriter& w, uint64_t next_seq, const std::optional<std::string>& cut,
                               const std::atomic<bool>* give_up) {
        return w.write(ipc::net_stream_eof_envelope(stream_id, next_seq, cut), give_up).has_value();
      });
}

StreamLog::Hold StreamLog::behind_locked(size_t chunks, size_t bytes) const {
  const uint64_t lag = core_->lag();
  if (lag == 0) return Hold::None;
  return lag >= chunks || core_->unsent_bytes >= bytes ? Hold::Lag : Hold::Budget;
}

bool StreamLog::hold_reading(const runtime::RevocableNotify::Handle& wake) {
  const auto arm = [&](Hold why) {
    reader_held_ = why;
    reader_wake_ = wake;
    return true;
  };
  {
    std::lock_guard lock(core_->mu);
    const Hold behind = behind_locked(capacity_, kSubscriberLagBytes);
    if (behind == Hold::Lag) return arm(Hold::Lag);
    reader_held_ = Hold::None;
    if (behind == Hold::None || !budget_) return false;
  }
  // Some of this log waits for its subscriber: when the budget is full even after a trim, what is full is
  // what subscribers have yet to take, which only their reading lets go.
  if (!budget_->over()) return false;
  budget_->trim();
  if (!budget_->over()) return false;
  std::lock_guard lock(core_->mu);
  return core_->lag() > 0 && arm(Hold::Budget);
}

void StreamLog::progressed_locked() {
  if (reader_held_ == Hold::None || !reader_wake_) return;
  // Woken half way back, so that the reader goes on for a while rather than at every chunk; a wait for the
  // budget ends once this log keeps nothing unsent (the reader's own renewal covers the rest).
  const Hold behind = behind_locked(capacity_ / 2, kSubscriberLagBytes / 2);
  if (behind == Hold::Lag || (reader_held_ == Hold::Budget && behind != Hold::None)) return;
  reader_held_ = Hold::None;
  reader_wake_->fire();
}

void StreamLog::attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  std::shared_ptr<Core::Sub> sub;
  {
    const TimedLock lock(core_->mu);
    const TraceTimer attaching;
    sub = core_->attach(std::move(writer), from_seq);
    trace_attach(stream_id_, lock.waited_us(), attaching.micros());
  }
  start_pump_of(std::move(sub));
}

void StreamLog::finish(std::optional<std::string> cut) {
  std::lock_guard lock(core_->mu);
  packer_.close();
  core_->finish(std::move(cut));
}

std::optional<std::string> StreamLog::cut() const {
  std::lock_guard lock(core_->mu);
  return core_->cut;
}

void StreamLog::detach(const ipc::ClientWriter* writer) {
  std::lock_guard lock(core_->mu);
  (void)core_->detach(writer);
}

uint64_t StreamLog::next_seq() const {
  std::lock_guard lock(core_->mu);
  return core_->next_seq;
}

bool StreamLog::finished() const {
  std::lock_guard lock(core_->mu);
  return core_->finished;
}

std::pair<uint64_t, bool> StreamLog::progress() const {
  std::lock_guard lock(core_->mu);
  return {core_->next_seq, core_->finished};
}

bool StreamLog::subscribed() const {
  std::lock_guard lock(core_->mu);
  return core_->subscriber != nullptr && !core_->subscriber->served;
}

std::pair<std::vector<uint64_t>, size_t> StreamLog::kept() const {
  std::lock_guard lock(core_->mu);
  std::vector<uint64_t> seqs;
  for (const auto& r : core_->records) seqs.push_back(r.seq);
  return {seqs, held_.cost};
}

}  // namespace kiv::net
