// The log of one stream: the newest 4096 chunks with their sequence numbers, the end flag and at most one
// subscriber, served from the log at its own pace by a pump of its own (see subscriber_feed.hpp): it gets
// each sequence number at most once, in order, from its starting point with nothing lost, and at most one
// "net-stream-eof" after the last chunk. A log keeps what its live subscriber has yet to take: while that is
// a whole log's worth (or kSubscriberLagBytes, or the host's byte budget is full), its reader holds back
// (hold_reading), so the peer is held by the stream's flow control, as a blocking write to the client would
// hold it. A log of a host also keeps within the host's byte budget, which may drop its oldest chunks that no
// subscriber waits for: a chunk packed in a slab then goes with the log's other chunks in that slab, since the
// slab's memory goes only with the last of them.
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

#include "kiv/base/ranked_mutex.hpp"
#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/net/chunk_packer.hpp"
#include "kiv/net/stream_budget.hpp"
#include "kiv/net/subscriber_feed.hpp"
#include "kiv/runtime/sync.hpp"

namespace kiv::net {

// Between the stream table's and the byte budget's (the lock order above).
inline constexpr LockRank kStreamLogRank{230, "stream log"};

inline constexpr size_t kStreamLogCapacity = 4096;
inline constexpr size_t kStreamChunkMax = 65536;
// The bytes a live subscriber may have yet to take before its stream holds back its reading.
inline constexpr size_t kSubscriberLagBytes = size_t{8} << 20;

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

class StreamLog : public std::enable_shared_from_this<StreamLog> {
 public:
  // A log with a budget must be owned by a shared_ptr (the budget finds it through one). `party`: whose bytes
  // these are in the budget (the peer's key). `spawn` starts the subscribers' pumps.
  explicit StreamLog(uint64_t stream_id, size_t capacity = kStreamLogCapacity,
                     std::shared_ptr<StreamLogBudget> budget = nullptr, std::string party = {},
                     ThreadSpawner spawn = spawn_detached)
      : stream_id_(stream_id), capacity_(capacity), budget_(std::move(budget)), party_(std::move(party)),
        spawn_(std::move(spawn)),
        packer_(budget_) {
    core_->on_progress = [this] { progressed_locked(); };
  }
  // Ends the subscriber's pump and gives the kept bytes back to the budget.
  ~StreamLog();
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  // Numbers the chunk and keeps it for the subscriber, if there is one, to take. Never waits on a client.
  void append(std::span<const uint8_t> chunk);
  void append(std::vector<uint8_t>&& chunk);  // kept as it is, not copied
  // The writer becomes the subscriber; it gets the kept chunks from `from_seq` (from the oldest kept when that
  // one has gone), then the end if finished. The subscriber it replaces gets nothing more.
  void attach(ipc::ClientWriterPtr writer, uint64_t from_seq);
  // The stream ended: whole, or cut short as `cut` says ("reset", "refused", "connection-lost"), which its end
  // event and its listing entry then carry.
  void finish(std::optional<std::string> cut = std::nullopt);
  std::optional<std::string> cut() const;
  void detach(const ipc::ClientWriter* writer);
  // Drops the oldest kept chunk when its stamp is `stamp` (the budget's trim), with the chunks packed after it
  // in its slab, unless the subscriber has yet to take it; whether it dropped any.
  bool drop_oldest_if(uint64_t stamp);
  // For the stream's reader, before it reads on: whether to wait, since the live subscriber is a log's worth
  // behind or the budget is full of what subscribers have yet to take. Then `wake` fires once it has caught
  // up half way (or has gone); a wait for the budget is the reader's to renew.
  bool hold_reading(const runtime::RevocableNotify::Handle& wake);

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
  using Core = FeedCore<StreamRecord, RankedMutex<kStreamLogRank>>;

  template <class Keep>
  void append_kept(Keep&& keep);
  void append_locked(ChunkBytes chunk);
  void pop_oldest_locked();
  void start_pump_of(std::shared_ptr<Core::Sub> sub);
  enum class Hold { None, Lag, Budget };
  // Whether the live subscriber has `chunks` or `bytes` yet to take (Lag), fewer (Budget: some), or none.
  Hold behind_locked(size_t chunks, size_t bytes) const;
  void progressed_locked();

  const uint64_t stream_id_;
  const size_t capacity_;
  const std::shared_ptr<StreamLogBudget> budget_;
  const std::string party_;
  const ThreadSpawner spawn_;
  // The lock of the log is the core's.
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
  ChunkCharge held_;  // by the kept chunks, under the core's lock
  ChunkPacker packer_;  // under the core's lock
  Hold reader_held_ = Hold::None;  // what the reader waits for; under the core's lock
  std::optional<runtime::RevocableNotify::Handle> reader_wake_;  // under the core's lock
};

}  // namespace kiv::net
