#include "kiv/net/stream_log.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"

namespace kiv::net {

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

bool StreamLog::write_locked(const ipc::Envelope& env) { return subscriber_->write(env).has_value(); }

bool StreamLog::write_data_locked(uint64_t seq, std::span<const uint8_t> data) {
  auto body = ipc::net_stream_data_body(stream_id_, seq, data);
  return body && subscriber_->write_body(*body).has_value();
}

void StreamLog::append(std::span<const uint8_t> chunk) { append(std::vector<uint8_t>(chunk.begin(), chunk.end())); }

void StreamLog::append(std::vector<uint8_t>&& chunk) {
  if (!wedge_trace_enabled()) {
    std::lock_guard lock(mu_);
    append_locked(std::move(chunk));
    return;
  }
  auto& c = stream_trace_counters();
  auto start = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto wait_us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  c.stream_appends.fetch_add(1);
  c.stream_append_wait_total_us.fetch_add(wait_us);
  uint64_t max = c.stream_append_wait_max_us.load();
  while (wait_us > max && !c.stream_append_wait_max_us.compare_exchange_weak(max, wait_us)) {
  }
  append_locked(std::move(chunk));
}

void StreamLog::append_locked(std::vector<uint8_t>&& data) {
  const uint64_t seq = next_seq_++;
  records_.push_back(StreamRecord{seq, std::move(data)});
  push_live_locked(seq, records_.back().data);
  // Trimmed after the push: the chunk pushed is the kept one, not a copy, even in a log that keeps none.
  while (records_.size() > capacity_) records_.pop_front();
}

void StreamLog::push_live_locked(uint64_t seq, std::span<const uint8_t> chunk) {
  const bool trace = wedge_trace_enabled();
  if (!subscriber_) {
    if (trace) diag_line(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq));
    return;
  }
  bool ok = write_data_locked(seq, chunk);
  if (trace) {
    uint64_t count = stream_trace_counters().live_sends.fetch_add(1) + 1;
    if (count == 1 || count % 256 == 0 || !ok)
      diag_line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, seq, count, ok));
  }
}

void StreamLog::attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  subscriber_ = std::move(writer);
  for (const auto& r : records_)
    if (r.seq >= from_seq) (void)write_data_locked(r.seq, r.data);
  if (finished_) (void)write_locked(ipc::net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  if (subscriber_) (void)write_locked(ipc::net_stream_eof_envelope(stream_id_, next_seq_));
}

void StreamLog::detach(const ipc::ClientWriter* writer) {
  std::lock_guard lock(mu_);
  if (subscriber_ && subscriber_.get() == writer) subscriber_.reset();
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

}  // namespace kiv::net
