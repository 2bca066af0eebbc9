/*
 * Keeps the id map, the finish-ordered id list and the per-party counts in step under one lock. An
 * id enters the map at insert, joins the list and the counts when its stream finishes, and leaves
 * all three together on eviction or in take_all. Look-ups hand out shared pointers, so a caller
 * can go on using a log whose entry has left.
 */
#include "kiv/net/stream_table.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/timed_lock.hpp"

namespace kiv::net {

IoError no_such_stream(uint64_t stream_id) {
  return {IoKind::NotFound, fmt::format("no such stream {}", stream_id), {}};
}

std::string dropped_stream_text(uint64_t stream_id, size_t kept) {
  return fmt::format(
      "stream {} was dropped to keep the host's memory bound: a host keeps its newest {} finished streams",
      stream_id, kept);
}

void StreamTable::insert(uint64_t id, NetStream stream) {
  std::lock_guard lock(mu_);
  streams_.emplace(id, std::move(stream));
}

void StreamTable::finished(uint64_t id) {
  // Must stay declared above the guard: locals are destroyed in reverse order.
  std::vector<NetStream> gone;  // destroyed after the lock is let go
  std::lock_guard lock(mu_);
  auto entry = streams_.find(id);
  if (entry == streams_.end()) return;
  finished_.push_back(id);
  ++finished_by_party_[entry->second.remote_id_hex];
  while (finished_.size() > finished_kept_) {
    // The parties by what they hold, most first; the first with a stream that may go gives its oldest.
    std::vector<std::pair<size_t, const std::string*>> parties;
    // Rebuilt each round, as an eviction changes the counts. The pointers are to the map's own
    // keys, so nothing may be erased before the search below is over.
    for (const auto& [party, n] : finished_by_party_) parties.emplace_back(n, &party);
    std::ranges::sort(parties, std::greater<>{}, &std::pair<size_t, const std::string*>::first);
    auto oldest = finished_.end();
    // With a bound of 3 and a1, a2, b1, a3 finished in that order, party a holds 3 and gives a1,
    // or a2 if a1 is subscribed; b1 goes only when all of a's are.
    for (const auto& [n, party] : parties) {
      oldest = std::ranges::find_if(finished_, [&](uint64_t f) {
        auto it = streams_.find(f);
        return it != streams_.end() && it->second.remote_id_hex == *party && !it->second.log->subscribed();
      });
      if (oldest != finished_.end()) break;
    }
    // Without a candidate the list cannot shrink, so looping on would never end; the next finish
    // tries again.
    if (oldest == finished_.end()) break;
    auto it = streams_.find(*oldest);
    // Comes before the move below, which empties the party's name. A count of zero is erased
    // because check_locked's recount has no such entries.
    if (auto p = finished_by_party_.find(it->second.remote_id_hex); p != finished_by_party_.end() && --p->second == 0)
      finished_by_party_.erase(p);
    gone.push_back(std::move(it->second));
    streams_.erase(it);
    finished_.erase(oldest);
  }
  check_locked();
}

std::shared_ptr<SendQueue> StreamTable::send_queue(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.send;
}

std::shared_ptr<StreamLog> StreamTable::log(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.log;
}

std::vector<ipc::NetStreamInfo> StreamTable::list() const {
  std::vector<ipc::NetStreamInfo> out;
  std::lock_guard lock(mu_);
  out.reserve(streams_.size());
  for (const auto& [id, s] : streams_) {
    auto [next_seq, finished] = s.log->progress();
    out.push_back(
        ipc::NetStreamInfo{id, s.conn_id, s.remote_id_hex, next_seq, finished, s.initiated_locally, s.log->cut()});
  }
  return out;
}

IoResult<void> StreamTable::attach(uint64_t id, ipc::ClientWriterPtr writer, uint64_t from_seq,
                                   const std::function<void(uint64_t waited_us)>& found) {
  const TimedLock lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::unexpected(missing_stream(id));
  if (found) found(lock.waited_us());
  it->second.log->attach(std::move(writer), from_seq);
  return {};
}

IoError StreamTable::missing_stream(uint64_t id) const {
  // After three take_id calls next_id_ is 4: 0 and 4 were never handed out, 2 was. Takes no lock,
  // since attach calls this holding mu_.
  if (id == 0 || id >= next_id_.load()) return no_such_stream(id);
  return {IoKind::NotFound, dropped_stream_text(id, finished_kept_), {}};
}

std::unordered_map<uint64_t, NetStream> StreamTable::take_all() {
  std::unordered_map<uint64_t, NetStream> out;
  std::lock_guard lock(mu_);
  // next_id_ is left as it is, so no id is handed out twice.
  out.swap(streams_);
  finished_.clear();
  finished_by_party_.clear();
  check_locked();
  return out;
}

void StreamTable::check_locked() const {
#if KIV_CHECKS  // the walker: see invariant.hpp
  std::unordered_map<std::string, size_t> counted;
  for (uint64_t id : finished_) {
    auto it = streams_.find(id);
    if (it == streams_.end()) broken_invariant(fmt::format("finished stream {} is not in the stream table", id));
    ++counted[it->second.remote_id_hex];
  }
  if (counted != finished_by_party_) {
    size_t sum = 0;
    for (const auto& [party, n] : finished_by_party_) sum += n;
    broken_invariant(fmt::format("finished streams: {} ids of {} parties, counted {} of {} parties",
                                 finished_.size(), counted.size(), sum, finished_by_party_.size()));
  }
#endif
}

}  // namespace kiv::net
