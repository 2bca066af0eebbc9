// The log of one stream: the newest 4096 chunks with their sequence numbers, the end flag and at most one
// subscriber, served from the log at its own pace by a pump of its own (see subscriber_feed.hpp): it gets
// each sequence number at most once, in order, and at most one "net-stream-eof" after the last chunk, and is
// evicted with a notice only when the chunk it needs next has left the log. A log of a host also keeps within
// the host's byte budget, which may drop its oldest chunks: a chunk packed in a slab then goes with the log's
// other chunks in that slab, since the slab's memory goes only with the last of them.
// Lock order: the streams table lock, then a log's lock, then the budget's lock; no client's writer writes
// under a log's lock (the subscriber's own pump writes; ending it only wakes the writer, a leaf lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/net/chunk_packer.hpp"
#include "kiv/net/stream_budget.hpp"
#include "kiv/net/subscriber_feed.hpp"

namespace kiv::net {

inline constexpr size_t kStreamLogCapacity = 4096;
inline constexpr size_t kStreamChunkMax = 65536;

struct StreamRecord {
  uint64_t seq = 0;
  uint64_t stamp = 0;  // arrival order across the host's logs
  ChunkBytes data;
};
static_assert(sizeof(StreamRecord) + 8 <= kChunkRecordCost, "a chunk's record costs more than it is charged");

// Process-wide counters, moved only while the wedge trace is on.
struct StreamTraceCounters {
  std::atomic<uint64_t> stream_appends{0};
  std::atomic<uint64_t> stream_append_wait_total_us{0};
  std::atomic<uint64_t> stream_append_wait_max_us{0};
  std::atomic<uint64_t> live_sends{0};
};
StreamTraceCounters& stream_trace_counters();

// "net-stream-subscribe dropped: the client fell behind on stream {}; resubscribe from seq {}"
std::string stream_eviction_notice(uint64_t stream_id, uint64_t resume_seq);
// "net-stream-subscribe dropped: another client subscribed to stream {}; resubscribe from seq {}"
std::string stream_replaced_notice(uint64_t stream_id, uint64_t resume_seq);

// "net-stream-subscribe dropped: seq {} to {} of stream {} are gone to keep the host's memory bound; resubscribe
// from seq {}"
std::string stream_gone_notice(uint64_t stream_id, uint64_t from_seq, uint64_t oldest_kept);

class StreamLog : public std::enable_shared_from_this<StreamLog> {
 public:
  // A log with a budget must be owned by a shared_ptr (the budget finds it through one). `party`: whose bytes
  // these are in the budget (the peer's key). `spawn` starts the subscribers' pumps.
  explicit StreamLog(uint64_t stream_id, size_t capacity = kStreamLogCapacity,
                     std::shared_ptr<StreamLogBudget> budget = nullptr, std::string party = {},
                     ThreadSpawner spawn = spawn_detached)
      : stream_id_(stream_id), capacity_(capacity), budget_(std::move(budget)), party_(std::move(party)),
        spawn_(std::move(spawn)),
        packer_(budget_) {}
  // Ends the subscriber's pump and gives the kept bytes back to the budget.
  ~StreamLog();
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  // Numbers the chunk and keeps it for the subscriber, if there is one, to take. Never waits on a client.
  void append(std::span<const uint8_t> chunk);
  void append(std::vector<uint8_t>&& chunk);  // kept as it is, not copied
  // The writer becomes the subscriber; it gets the kept chunks from `from_seq`, then the end if finished. The
  // subscriber it replaces gets what it had taken and a notice saying so. From a seq no longer kept it gets
  // only an "error" naming the range that is gone (stream_gone_notice).
  void attach(ipc::ClientWriterPtr writer, uint64_t from_seq);
  void finish();
  // The stream ended without its end (the peer refused it): a subscriber gets `why` as an "error" after the
  // kept chunks, in place of the end.
  void fail(std::string why);
  // Why it ended without its end, if it did: `why` as fail() was given it.
  std::optional<std::string> failure() const;
  void detach(const ipc::ClientWriter* writer);
  // Drops the oldest kept chunk when its stamp is `stamp` (the budget's trim), with the chunks packed after it
  // in its slab.
  void drop_oldest_if(uint64_t stamp);

  uint64_t stream_id() const { return stream_id_; }
  uint64_t next_seq() const;
  bool finished() const;
  // next_seq and finished read together under the lock.
  std::pair<uint64_t, bool> progress() const;
  // Whether a subscriber still wants records: set (an eviction or a failed write drops it) and not yet given
  // the end of a finished log, so that a subscription done with its stream keeps nothing for it.
  bool subscribed() const;
  // The kept chunks' sequence numbers, oldest first, and what they are charged (ChunkBytes::cost).
  std::pair<std::vector<uint64_t>, size_t> kept() const;

 private:
  using Core = FeedCore<StreamRecord>;

  template <class Keep>
  void append_kept(Keep&& keep);
  void append_locked(ChunkBytes chunk);
  void pop_oldest_locked();
  void start_pump_of(std::shared_ptr<Core::Sub> sub);
  std::function<std::string(uint64_t)> replaced_notice() const;
  std::function<std::string(uint64_t, uint64_t)> gone_notice() const;

  const uint64_t stream_id_;
  const size_t capacity_;
  const std::shared_ptr<StreamLogBudget> budget_;
  const std::string party_;
  const ThreadSpawner spawn_;
  // The lock of the log is the core's.
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
  ChunkCharge held_;  // by the kept chunks, under the core's lock
  ChunkPacker packer_;  // under the core's lock
  std::optional<std::string> failure_;  // under the core's lock
};

}  // namespace kiv::net
