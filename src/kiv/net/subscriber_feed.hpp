// How a log serves its one subscriber. A subscription is a place in the log (the next sequence number to send)
// and a pump thread of its own takes the log's records from there one at a time, writing each to the client's
// writer with no lock held: a slow but live reader gets everything the log keeps, at its own pace, and a log
// never waits on a client, so the runtime's workers never block on one. Nothing is copied per subscriber: a
// pump holds the record it writes and at most one handed to it at its append.
// A client is sent only its subscriptions' events: a subscriber replaced by another client's subscription gets
// nothing more, and one whose next record leaves the log (a presence log lets its oldest go) goes on from the
// oldest kept, its client seeing the jump in the sequence numbers. A stream log instead keeps the records its
// subscriber has yet to take and holds back its reading (see stream_log.hpp).
// The records live in a FeedCore that the log shares with its pumps, so a pump never outlives what it reads.
// A pump ends when its subscriber is replaced or detached (even while it waits for its turn at the client's
// writer), when its log closes the core, after the end of a finished log, and at a failed write (a client
// socket that timed out or was shut down). A subscription given its end is served: it wants nothing more. A
// client that subscribes again while its pump runs keeps that pump, which replays again from the new starting
// point once it has written what the earlier subscription was due (up to the newest record then, and the end
// when the log had ended), so each subscription gets its whole replay and a client holds one pump per log.
// Lock order: a core's lock may be taken under its log owner's locks; under it a client's writer is only woken
// (its lock is a leaf, never held across a send), never written, and the owner's progress hook only fires a
// wake-up.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kiv/base/invariant.hpp"
#include "kiv/base/ranked_mutex.hpp"
#include "kiv/base/thread_spawner.hpp"
#include "kiv/ipc/client_writer.hpp"

namespace kiv::net {

inline constexpr const char* kPumpThreadName = "kiv-net-pump";

// Where a pump goes once it has written what an earlier subscription of its client was due: records before
// `at` (the log's next_seq when the client subscribed again), then the end when `end` (the log had ended then),
// then from `from` on.
struct Resubscribed {
  uint64_t at = 0;
  uint64_t from = 0;
  bool end = false;
};
// Subscriptions of one client waiting for its pump beyond this are folded into the newest: a client
// subscribing faster than it reads keeps a bounded list.
inline constexpr size_t kResubscribedMax = 64;

template <class Record>
struct Subscription {
  Subscription(ipc::ClientWriterPtr w, uint64_t from) : writer(std::move(w)), next(from) {}
  const ipc::ClientWriterPtr writer;
  // Guarded by the core's lock.
  uint64_t next;                      // the next sequence number to take from the log
  std::optional<Record> handed;       // the one before `next`, handed over at its append and not yet taken
  bool pumped = false;                // a pump serves it and has not begun to leave
  bool served = false;                // its pump wrote the end: it wants no more
  bool end_written = false;           // the end went out since the pump last moved to a new subscription
  std::deque<Resubscribed> again;     // the client's later subscriptions, oldest first
  // Replaced, detached, closed or failed: the pump writes nothing more. Set under the core's lock, and read by
  // the pump's writes without it, which then stop waiting for their turn at the writer.
  std::atomic<bool> ended{false};
};

// A log's records (each with a `seq`, consecutive, oldest first) and its subscriber; every member is guarded
// by `mu`, and every operation below is called with it held. A log whose lock has a place in an order of its
// owner's gives a RankedMutex.
template <class Record, class Mutex = std::mutex>
struct FeedCore {
  using Sub = Subscription<Record>;

  Mutex mu;
  ConditionFor<Mutex> cv;  // a record, the end, a subscriber's change, the close
  std::deque<Record> records;
  uint64_t next_seq = 0;
  bool finished = false;
  std::optional<std::string> cut;  // how the log ended when it did not end whole, for its end event
  bool closed = false;
  std::shared_ptr<Sub> subscriber;
  // The bytes of the records the subscriber has yet to take (records without bytes count none).
  size_t unsent_bytes = 0;
  // Run whenever the subscriber took a record or went: the log's owner may be waiting for it to catch up.
  std::function<void()> on_progress;

  uint64_t oldest_seq() const { return records.empty() ? next_seq : records.front().seq; }

  static size_t bytes_of(const Record& r) {
    if constexpr (requires { r.data.bytes(); })
      return r.data.bytes().size();
    else
      return 0;
  }
  void took(const Record& r) { unsent_bytes -= std::min(unsent_bytes, bytes_of(r)); }
  void count_unsent() {
    unsent_bytes = 0;
    if (!subscriber) return;
    for (const auto& r : records)
      if (r.seq >= subscriber->next) unsent_bytes += bytes_of(r);
  }

  // A subscriber that still wants records; null when there is none.
  const Sub* live_subscriber() const {
    return subscriber && !subscriber->ended && !subscriber->served ? subscriber.get() : nullptr;
  }
  // Records the live subscriber has yet to take (0 without one).
  uint64_t lag() const {
    const Sub* sub = live_subscriber();
    return sub ? next_seq - std::max(sub->next, oldest_seq()) : 0;
  }
  // Whether the oldest record is one the live subscriber has yet to take.
  bool pinned_front() const {
    const Sub* sub = live_subscriber();
    return sub && !records.empty() && sub->next <= records.front().seq;
  }

  // Keeps `record`, numbered next_seq. A subscriber that has taken everything before it is handed it at once,
  // so a subscriber that keeps up gets it even when the log lets it go before the pump runs.
  void push(Record record) {
    if (record.seq != next_seq) broken_invariant("a log record out of sequence");
    ++next_seq;
    if (subscriber && subscriber->next == record.seq && !subscriber->handed && subscriber->again.empty()) {
      subscriber->handed = record;
      ++subscriber->next;
    } else if (subscriber) {
      unsent_bytes += bytes_of(record);
    }
    records.push_back(std::move(record));
    if (subscriber) cv.notify_all();
  }

  // Lets the oldest record go; a subscriber that had not taken it goes on from the oldest kept.
  Record pop_oldest() {
    Record oldest = std::move(records.front());
    records.pop_front();
    if (subscriber && subscriber->next <= oldest.seq) {
      took(oldest);
      subscriber->next = oldest_seq();
      cv.notify_all();
    }
    return oldest;
  }

  // The writer becomes the subscriber from `from_seq`, held within what the log keeps and will keep: from
  // before the oldest kept it gets the kept ones from the oldest, from beyond the newest every record from the
  // next one on. When it is the subscriber already and its pump runs, that pump replays again from there once
  // it has written what the earlier subscription was due (start_pump then starts none), so a client holds one
  // pump per log however often it subscribes. Otherwise the old subscriber ends with no notice; in a closed
  // log the new one has ended already.
  std::shared_ptr<Sub> attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
    if (subscriber && subscriber->pumped && subscriber->writer == writer) {
      const Resubscribed again{next_seq, from_seq, finished};
      if (subscriber->again.size() < kResubscribedMax)
        subscriber->again.push_back(again);
      else
        subscriber->again.back() = again;
      cv.notify_all();
      progressed();
      return subscriber;
    }
    const uint64_t from = std::clamp(from_seq, oldest_seq(), next_seq);
    end_subscriber();
    auto sub = std::make_shared<Sub>(std::move(writer), from);
    if (closed)
      sub->ended = true;
    else
      subscriber = sub;
    count_unsent();
    progressed();
    return sub;
  }

  // Ends the subscriber only when it is this very writer; whether it was.
  bool detach(const ipc::ClientWriter* writer) {
    if (!subscriber || subscriber->writer.get() != writer) return false;
    end_subscriber();
    return true;
  }

  // Finished; `how`, when given, says how it was cut short, on the end event.
  void finish(std::optional<std::string> how = std::nullopt) {
    finished = true;
    cut = std::move(how);
    cv.notify_all();
  }

  // The log goes: its pump ends and its records are let go at once.
  void close() {
    closed = true;
    on_progress = nullptr;
    end_subscriber();
    records.clear();
    cv.notify_all();
  }

  void end_subscriber() {
    if (!subscriber) return;
    end(*subscriber);
    subscriber.reset();
    unsent_bytes = 0;
    progressed();
  }

  void end(Sub& sub) {
    sub.ended = true;
    // Its pump may be waiting for its turn at the writer behind a send that is stuck.
    if (sub.writer) sub.writer->wake();
    cv.notify_all();
  }

  void progressed() {
    if (on_progress) on_progress();
  }
};

namespace detail {
// Runs `body` on a thread `spawn` starts, named and under the guard; throws std::system_error when no thread
// can be started.
void spawn_pump(const ThreadSpawner& spawn, std::function<void()> body);
}  // namespace detail

// Starts the pump of `sub` on a thread of `spawn`, unless one serves it already (its client subscribed again)
// or it has ended.
// write_record(writer, record, give_up) and write_end(writer, next_seq, cut, give_up) answer whether the client
// took the frame (a frame the codec cannot encode is skipped and counts as taken); they pass `give_up`, the
// subscription's end, to the writer's writes, so that a pump whose subscription ended neither waits for its
// turn behind a stuck send nor writes once it has it. The end is written once, when the log is finished and
// the subscriber has taken every record, with the log's `cut`. When the thread cannot be started the subscription is
// dropped, so that nothing holds the client for it, and the error is thrown on.
namespace detail {
// Under the core's lock: the client's connection is shut down, so it is no longer subscribed; or a write gave
// up waiting because the subscription ended meanwhile.
template <class Record, class Mutex>
void fail(FeedCore<Record, Mutex>& core, const std::shared_ptr<Subscription<Record>>& sub) {
  sub->ended = true;
  if (core.subscriber == sub) {
    core.subscriber.reset();
    core.unsent_bytes = 0;
  }
  core.progressed();
}
}  // namespace detail

template <class Record, class Mutex, class WriteRecord, class WriteEnd>
void start_pump(std::shared_ptr<FeedCore<Record, Mutex>> core, std::shared_ptr<Subscription<Record>> sub,
                const ThreadSpawner& spawn, WriteRecord write_record, WriteEnd write_end) {
  {
    std::lock_guard lock(core->mu);
    if (sub->pumped || sub->ended) return;
    sub->pumped = true;
  }
  try {
    detail::spawn_pump(spawn, [core, sub, write_record = std::move(write_record),
                               write_end = std::move(write_end)]() mutable {
      const std::atomic<bool>* give_up = &sub->ended;
      std::unique_lock lock(core->mu);
      for (;;) {
        std::optional<Record> record;
        bool end = false;
        bool moving = false;  // to the client's next subscription
        core->cv.wait(lock, [&] {
          if (sub->ended || core->closed) return true;
          if (sub->handed) {
            record = std::move(sub->handed);
            sub->handed.reset();
            return true;
          }
          const uint64_t oldest = core->oldest_seq();
          if (sub->next < oldest) sub->next = oldest;
          if (!sub->again.empty() && sub->next >= sub->again.front().at) {
            moving = true;
            return true;
          }
          if (sub->next < core->next_seq) {
            record = core->records[sub->next - oldest];
            ++sub->next;
            if (core->subscriber == sub) core->took(*record);
            return true;
          }
          end = core->finished;
          return end;
        });
        if (sub->ended || (core->closed && !record)) break;
        if (moving) {
          const Resubscribed again = sub->again.front();
          sub->again.pop_front();
          if (again.end && !sub->end_written) {
            std::optional<std::string> cut = core->cut;
            lock.unlock();
            const bool written = write_end(*sub->writer, again.at, cut, give_up);
            lock.lock();
            if (!written) {
              detail::fail(*core, sub);
              break;
            }
          }
          sub->end_written = false;
          sub->next = std::max(std::min(again.from, again.at), core->oldest_seq());
          if (core->subscriber == sub) core->count_unsent();
          core->progressed();
          continue;
        }
        if (record) {
          core->progressed();
          lock.unlock();
          const bool written = write_record(*sub->writer, *record, give_up);
          record.reset();
          lock.lock();
          if (written) continue;
        } else if (end) {
          const uint64_t next_seq = core->next_seq;
          std::optional<std::string> cut = core->cut;
          lock.unlock();
          const bool written = write_end(*sub->writer, next_seq, cut, give_up);
          lock.lock();
          sub->end_written = true;
          // The client subscribed again while its end went out: its next replay follows.
          if (written && !sub->again.empty()) continue;
          sub->pumped = false;
          sub->served = true;
          core->progressed();
          return;
        }
        detail::fail(*core, sub);
        break;
      }
      sub->pumped = false;
    });
  } catch (...) {
    std::lock_guard lock(core->mu);
    sub->pumped = false;
    detail::fail(*core, sub);
    throw;
  }
}

}  // namespace kiv::net
