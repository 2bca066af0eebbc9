#include "kiv/net/stream_log.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/invariant.hpp"

namespace kiv::net {

namespace {

uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

std::string stream_eviction_notice(uint64_t stream_id, uint64_t resume_seq) {
  return fmt::format("net-stream-subscribe dropped: the client fell behind on stream {}; resubscribe from seq {}",
                     stream_id, resume_seq);
}

StreamLog::~StreamLog() {
  if (!budget_) return;
  std::optional<uint64_t> front;
  if (!records_.empty()) front = records_.front().stamp;
  budget_->released(front, bytes_);
}

bool StreamLog::offer_locked(IoResult<std::string> body, uint64_t seq) {
  if (!body) return false;  // a frame the codec cannot encode is skipped
  if (subscriber_->offer(std::move(*body))) return true;
  subscriber_->evict(stream_eviction_notice(stream_id_, seq));
  subscriber_.reset();
  return false;
}

void StreamLog::append(std::span<const uint8_t> chunk) { append(std::vector<uint8_t>(chunk.begin(), chunk.end())); }

void StreamLog::append(std::vector<uint8_t>&& chunk) {
  if (!wedge_trace_enabled()) {
    std::lock_guard lock(mu_);
    append_locked(std::move(chunk));
  } else {
    auto& c = stream_trace_counters();
    auto start = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    const uint64_t wait_us = micros_since(start);
    c.stream_appends.fetch_add(1);
    c.stream_append_wait_total_us.fetch_add(wait_us);
    uint64_t max = c.stream_append_wait_max_us.load();
    while (wait_us > max && !c.stream_append_wait_max_us.compare_exchange_weak(max, wait_us)) {
    }
    append_locked(std::move(chunk));
  }
  if (budget_) budget_->trim();
}

void StreamLog::append_locked(std::vector<uint8_t>&& data) {
  StreamRecord record{next_seq_++, budget_ ? budget_->next_stamp() : 0,
                      std::make_shared<const std::vector<uint8_t>>(std::move(data))};
  const size_t size = record.data->size();
  records_.push_back(record);
  bytes_ += size;
  if (budget_) {
    auto self = weak_from_this();
    if (self.expired()) broken_invariant("a stream log under a byte budget is not shared");
    budget_->kept(record.stamp, size, records_.size() == 1, self);
  }
  push_live_locked(record);
  // Trimmed after the push: the subscriber's feed holds the chunk it was offered, even in a log that keeps none.
  while (records_.size() > capacity_) pop_oldest_locked();
}

void StreamLog::pop_oldest_locked() {
  const StreamRecord& oldest = records_.front();
  const uint64_t stamp = oldest.stamp;
  const size_t size = oldest.data->size();
  records_.pop_front();
  bytes_ -= size;
  if (!budget_) return;
  std::optional<uint64_t> next;
  if (!records_.empty()) next = records_.front().stamp;
  budget_->dropped(stamp, size, next, weak_from_this());
}

void StreamLog::drop_oldest_if(uint64_t stamp) {
  std::lock_guard lock(mu_);
  if (!records_.empty() && records_.front().stamp == stamp) pop_oldest_locked();
}

void StreamLog::push_live_locked(const StreamRecord& record) {
  const bool trace = wedge_trace_enabled();
  if (!subscriber_) {
    if (trace)
      diag_line(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, record.seq));
    return;
  }
  const bool ok = offer_locked(ipc::net_stream_data_body(stream_id_, record.seq, *record.data), record.seq);
  if (trace) {
    uint64_t count = stream_trace_counters().live_sends.fetch_add(1) + 1;
    if (count == 1 || count % 256 == 0 || !ok)
      diag_line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, record.seq,
                            count, ok));
  }
}

void StreamLog::attach_locked(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  std::vector<StreamRecord> replay;
  for (const auto& r : records_)
    if (r.seq >= from_seq) replay.push_back(r);
  std::optional<uint64_t> eof;
  if (finished_) eof = next_seq_;
  // The old subscriber's feed closes first: it gets what was queued for it and nothing more.
  subscriber_.reset();
  subscriber_ = std::make_unique<SubscriberFeed>(
      std::move(writer), [stream_id = stream_id_, replay = std::move(replay), eof](ipc::ClientWriter& w) {
        for (const auto& r : replay) {
          auto body = ipc::net_stream_data_body(stream_id, r.seq, *r.data);
          if (body && !w.write_body(*body)) return false;
        }
        return !eof || w.write(ipc::net_stream_eof_envelope(stream_id, *eof)).has_value();
      });
}

void StreamLog::attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  if (!wedge_trace_enabled()) {
    std::lock_guard lock(mu_);
    attach_locked(std::move(writer), from_seq);
    return;
  }
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  const uint64_t lock_wait_us = micros_since(start);
  auto attach_start = std::chrono::steady_clock::now();
  attach_locked(std::move(writer), from_seq);
  const uint64_t attach_us = micros_since(attach_start);
  auto& c = stream_trace_counters();
  diag_line(fmt::format(
      "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
      "stream_append_wait_total_us={} stream_append_wait_max_us={}",
      stream_id_, lock_wait_us, attach_us, c.stream_append_wait_total_us.load(), c.stream_append_wait_max_us.load()));
}

void StreamLog::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  if (subscriber_) (void)offer_locked(ipc::encode_frame_body(ipc::net_stream_eof_envelope(stream_id_, next_seq_)), next_seq_);
}

void StreamLog::detach(const ipc::ClientWriter* writer) {
  std::lock_guard lock(mu_);
  if (subscriber_ && subscriber_->writer() == writer) subscriber_.reset();
}

uint64_t StreamLog::next_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

bool StreamLog::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

std::pair<uint64_t, bool> StreamLog::progress() const {
  std::lock_guard lock(mu_);
  return {next_seq_, finished_};
}

bool StreamLog::subscribed() const {
  std::lock_guard lock(mu_);
  return subscriber_ != nullptr;
}

std::pair<std::vector<uint64_t>, size_t> StreamLog::kept() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> seqs;
  for (const auto& r : records_) seqs.push_back(r.seq);
  return {seqs, bytes_};
}

}  // namespace kiv::net
