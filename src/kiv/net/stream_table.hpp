// The streams of a network host by id, each with its log and its sending queue, and the finished ones (the
// peer's direction ended) it keeps for a subscriber to replay: past the bound on those, the oldest without a
// subscriber of the party (the peer) holding the most goes, so one peer finishing thousands costs another none.
// Ids are handed out in order from 1, and only that bound takes a stream out before teardown.
// Any thread. Lock order: the table's lock, then a log's lock, then the byte budget's (a log's own order); the
// table's lock is held for one operation and never across a wait, and no entry is destroyed under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/base/ranked_mutex.hpp"
#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/net/send_queue.hpp"
#include "kiv/net/stream_log.hpp"

namespace kiv::net {

// The finished streams a host keeps, with their logs. About 16 KiB of RSS each beside the chunks their logs keep
// (kiv-bench-strangers streams).
inline constexpr size_t kFinishedStreamsKept = 5000;

struct NetStream {
  std::string remote_id_hex;  // the party
  std::shared_ptr<StreamLog> log;
  uint64_t conn_id = 0;
  std::shared_ptr<SendQueue> send;
  bool initiated_locally = false;
};

// "no such stream {}"
IoError no_such_stream(uint64_t stream_id);
// "stream {} was dropped to keep the host's memory bound: a host keeps its newest {} finished streams"
std::string dropped_stream_text(uint64_t stream_id, size_t kept);

// After the loopback and connection table locks (conn_table.hpp) and before the byte budget's.
inline constexpr LockRank kStreamTableRank{220, "stream table"};

class StreamTable {
 public:
  explicit StreamTable(size_t finished_kept = kFinishedStreamsKept) : finished_kept_(finished_kept) {}
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  size_t finished_kept() const { return finished_kept_; }

  // The next id, for the stream's log to carry before the stream is inserted under it.
  uint64_t take_id() { return next_id_.fetch_add(1); }
  void insert(uint64_t id, NetStream stream);
  // The peer's direction of the stream ended: it joins the finished ones, and past the bound the oldest without
  // a subscriber of the party holding the most leaves, its log's bytes back to the budget. None may go when
  // every finished stream of every party is subscribed to; then the table keeps more than the bound.
  void finished(uint64_t id);

  // Copies of one part of an entry, null for an id not in the table.
  std::shared_ptr<SendQueue> send_queue(uint64_t id) const;
  std::shared_ptr<StreamLog> log(uint64_t id) const;
  std::vector<ipc::NetStreamInfo> list() const;
  // Attaches `writer` to the stream's log under the table's lock, so that a stream cannot leave between its
  // look-up and the attach and end the subscription with nothing written. `found`, when given, runs under the
  // lock before the attach with how long the lock was waited for. An id not in the table fails with
  // missing_stream's error.
  IoResult<void> attach(uint64_t id, ipc::ClientWriterPtr writer, uint64_t from_seq,
                        const std::function<void(uint64_t waited_us)>& found = {});
  // Why `id` is not in the table: never handed out ("no such stream"), or dropped by the finished bound.
  IoError missing_stream(uint64_t id) const;

  // Every entry, the table left empty: a teardown lets them go outside the lock.
  std::unordered_map<uint64_t, NetStream> take_all();

 private:
  // Debug builds: the finished counts by party are those of the finished ids, each one an entry of its party.
  void check_locked() const;

  const size_t finished_kept_;
  std::atomic<uint64_t> next_id_{1};
  mutable RankedMutex<kStreamTableRank> mu_;
  std::unordered_map<uint64_t, NetStream> streams_;  // under mu_
  // Of `streams_`, in the order they finished, with the count each party has among them; under mu_.
  std::deque<uint64_t> finished_;
  std::unordered_map<std::string, size_t> finished_by_party_;
};

}  // namespace kiv::net
