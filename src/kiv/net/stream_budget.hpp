// The bytes that all stream logs of one host keep together, each chunk charged what keeping it costs, its
// record too, so that tiny chunks fill the budget as their memory does. Every kept chunk has a host-wide stamp
// of its arrival, and a party: the peer whose stream it came on. Past the limit the oldest chunks of the party
// holding the most go first, whichever of its logs holds them, so a flood on one stream cannot pin memory and a
// flood from one peer costs another peer nothing while it holds no more than the flooder.
// Slabs (chunk_packer.hpp) are resident whole from their first chunk: what they map beyond their chunks, with the
// slabs kept free, is counted too, and a log takes a new slab only while that stays small beside the kept bytes.
// Lock order: a log's lock, then the budget's; trim() runs with no log locked and takes one log at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "kiv/base/ranked_mutex.hpp"

namespace kiv::net {

// Innermost of the network host's ranks (conn_table.hpp), after a stream log's (stream_log.hpp).
inline constexpr LockRank kStreamBudgetRank{240, "stream byte budget"};

inline constexpr size_t kStreamLogBytes = size_t{256} << 20;
// What slabs may map beyond the chunks they keep: this much, and a sixteenth of the kept bytes.
inline constexpr size_t kSlabSlackFloor = size_t{4} << 20;
inline constexpr size_t kSlabSlackShare = 16;

class StreamLog;

// A kept chunk's size, how much of it sits in a slab, and what keeping it costs (its bytes, their allocation
// and its record: ChunkBytes::cost), which is what the limit bounds.
struct ChunkCharge {
  size_t bytes = 0;
  size_t packed = 0;
  size_t cost = 0;
  ChunkCharge& operator+=(ChunkCharge c) {
    bytes += c.bytes;
    packed += c.packed;
    cost += c.cost;
    return *this;
  }
  ChunkCharge& operator-=(ChunkCharge c) {
    bytes -= c.bytes;
    packed -= c.packed;
    cost -= c.cost;
    return *this;
  }
};

class StreamLogBudget {
 public:
  explicit StreamLogBudget(size_t limit = kStreamLogBytes) : limit_(limit) {}

  size_t limit() const { return limit_; }
  // What the kept chunks cost together (the limit's measure), and their bytes alone.
  size_t held() const;
  size_t data_held() const;
  // Whether the kept chunks cost more than the limit, as of the last change: without the lock, for a reader
  // that looks before every read.
  bool over() const { return over_.load(std::memory_order_relaxed); }
  // What the logs' slabs map beyond the chunks they keep, with the slabs kept free for reuse.
  size_t slab_slack() const;
  uint64_t next_stamp() { return next_stamp_.fetch_add(1); }

  // What the kept chunks of `party`'s logs cost together.
  size_t held_by(const std::string& party) const;

  // With the log's lock held; `party` is the log's. A chunk the log now keeps, and whether it became the log's
  // oldest.
  void kept(const std::string& party, uint64_t stamp, ChunkCharge charge, bool front,
            const std::weak_ptr<StreamLog>& log);
  // A chunk the log let go of (its oldest), and the stamp of the log's new oldest chunk if any.
  void dropped(const std::string& party, uint64_t stamp, ChunkCharge charge, std::optional<uint64_t> next_front,
               const std::weak_ptr<StreamLog>& log);
  // A log that goes with what it still holds.
  void released(const std::string& party, std::optional<uint64_t> front, ChunkCharge charge);

  // Whether a log may map one more slab. A slab mapped, and memory of one given back (from any thread).
  bool slab_room() const;
  void slab_mapped(size_t bytes);
  void slab_unmapped(size_t bytes);

  // With no log lock held: drops the oldest chunks of the party holding the most until the kept bytes are
  // within the limit, leaving those a log's subscriber has yet to take (it may then stay over the limit, and
  // the readers of such logs hold back).
  void trim();

 private:
  // What the slabs map beyond their chunks, with `kept_free` bytes of slabs kept free.
  size_t slack_locked(size_t kept_free) const;

  const size_t limit_;
  std::atomic<uint64_t> next_stamp_{0};
  mutable RankedMutex<kStreamBudgetRank> mu_;
  void check_locked() const;

  ChunkCharge held_;  // by every log's kept chunks
  std::atomic<bool> over_{false};  // held_.cost > limit_
  size_t mapped_ = 0;  // by the slabs the logs' chunks are packed in
  // Each party's kept chunks: their cost, and the oldest kept chunk of each of its logs that keeps one, by
  // stamp. A party holding nothing is not here.
  struct Party {
    size_t cost = 0;
    std::map<uint64_t, std::weak_ptr<StreamLog>> fronts;
  };
  std::unordered_map<std::string, Party> parties_;
};

}  // namespace kiv::net
