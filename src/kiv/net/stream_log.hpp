// The log of one stream: the newest 4096 chunks with their sequence numbers, the end flag and at most one
// subscriber. Replay, live appends and the end event all happen under the log's lock, so a subscriber sees
// each sequence number at most once, in order, and at most one "net-stream-eof" after the last chunk.
// Lock order: the streams table lock, then a log's lock, then the subscriber's ClientWriter lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"

namespace kiv::net {

inline constexpr size_t kStreamLogCapacity = 4096;
inline constexpr size_t kStreamChunkMax = 65536;

struct StreamRecord {
  uint64_t seq = 0;
  std::vector<uint8_t> data;
};

// Process-wide counters, moved only while the wedge trace is on.
struct StreamTraceCounters {
  std::atomic<uint64_t> stream_appends{0};
  std::atomic<uint64_t> stream_append_wait_total_us{0};
  std::atomic<uint64_t> stream_append_wait_max_us{0};
  std::atomic<uint64_t> live_sends{0};
};
StreamTraceCounters& stream_trace_counters();

class StreamLog {
 public:
  StreamLog(uint64_t stream_id, size_t capacity = kStreamLogCapacity) : stream_id_(stream_id), capacity_(capacity) {}

  // Numbers the chunk, keeps it, and pushes it to the subscriber if there is one.
  void append(std::span<const uint8_t> chunk);
  void append(std::vector<uint8_t>&& chunk);  // kept as it is, not copied
  // The writer becomes the subscriber; replays the kept chunks from `from_seq`, then the end if finished.
  void attach(ipc::ClientWriterPtr writer, uint64_t from_seq);
  void finish();
  void detach(const ipc::ClientWriter* writer);

  uint64_t stream_id() const { return stream_id_; }
  uint64_t next_seq() const;
  bool finished() const;
  // next_seq and finished read together under the lock.
  std::pair<uint64_t, bool> progress() const;

 private:
  void append_locked(std::vector<uint8_t>&& chunk);
  void push_live_locked(uint64_t seq, std::span<const uint8_t> chunk);
  bool write_locked(const ipc::Envelope& env);
  bool write_data_locked(uint64_t seq, std::span<const uint8_t> data);

  const uint64_t stream_id_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<StreamRecord> records_;
  uint64_t next_seq_ = 0;
  ipc::ClientWriterPtr subscriber_;
  bool finished_ = false;
};

}  // namespace kiv::net
