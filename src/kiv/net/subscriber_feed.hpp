// How a log serves its one subscriber. A subscription is a place in the log (the next sequence number to send)
// and a pump thread of its own takes the log's records from there one at a time, writing each to the client's
// writer with no lock held: a slow but live reader gets everything the log keeps, at its own pace, and a log
// never waits on a client, so the runtime's workers never block on one. Nothing is copied per subscriber: a
// pump holds the record it writes and at most one handed to it at its append.
// A subscriber whose next record leaves the log is evicted: its pump writes what it had taken, then one "error"
// frame naming the oldest sequence number still kept, and ends. One replaced by another client's subscription
// ends the same way, its "error" naming where to resume (a log's owner may instead end it silently).
// The records live in a FeedCore that the log shares with its pumps, so a pump never outlives what it reads.
// A pump ends when its subscriber is replaced or detached (even while it waits for its turn at the client's
// writer), when its log closes the core (an evicted or replaced one writes its notice first), after the end of
// a finished log, and at a failed write (a client socket that timed out or was shut down). A subscription
// given its end is served: it wants nothing more, and one replaced after that gets no notice. A client that
// subscribes again moves its pump rather than adding one, and ends an evicted pump of its own that has yet to
// write the notice.
// Lock order: a core's lock may be taken under its log owner's locks; under it a client's writer is only woken
// (its lock is a leaf, never held across a send), never written.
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
#include "kiv/base/thread_spawner.hpp"
#include "kiv/ipc/client_writer.hpp"

namespace kiv::net {

inline constexpr const char* kPumpThreadName = "kiv-net-pump";

template <class Record>
struct Subscription {
  Subscription(ipc::ClientWriterPtr w, uint64_t from) : writer(std::move(w)), next(from) {}
  const ipc::ClientWriterPtr writer;
  // Guarded by the core's lock.
  uint64_t next;                      // the next sequence number to take from the log
  std::optional<Record> handed;       // the one before `next`, handed over at its append and not yet taken
  bool pumped = false;                // a pump serves it and has not begun to leave
  std::optional<std::string> notice;  // evicted: written as an "error" after what was taken
  bool served = false;                // its pump wrote the end (or the reason in its place): it wants no more
  // Replaced, detached, closed or failed: the pump writes nothing more. Set under the core's lock, and read by
  // the pump's writes without it, which then stop waiting for their turn at the writer.
  std::atomic<bool> ended{false};
};

// A log's records (each with a `seq`, consecutive, oldest first) and its subscriber; every member is guarded
// by `mu`, and every operation below is called with it held.
template <class Record>
struct FeedCore {
  using Sub = Subscription<Record>;

  std::mutex mu;
  std::condition_variable cv;  // a record, the end, a subscriber's change, the close
  std::deque<Record> records;
  uint64_t next_seq = 0;
  bool finished = false;
  std::optional<std::string> end_error;  // what a subscriber gets in place of the end
  bool closed = false;
  std::shared_ptr<Sub> subscriber;
  // The last one evicted, while its pump has yet to write the notice.
  std::weak_ptr<Sub> evicted;

  uint64_t oldest_seq() const { return records.empty() ? next_seq : records.front().seq; }

  // Keeps `record`, numbered next_seq. A subscriber that has taken everything before it is handed it at once,
  // so a subscriber that keeps up gets it even when the log lets it go before the pump runs.
  void push(Record record) {
    if (record.seq != next_seq) broken_invariant("a log record out of sequence");
    ++next_seq;
    if (subscriber && subscriber->next == record.seq && !subscriber->handed) {
      subscriber->handed = record;
      ++subscriber->next;
    }
    records.push_back(std::move(record));
    if (subscriber) cv.notify_all();
  }

  // Lets the oldest record go; a subscriber that had not taken it is evicted with notice(the oldest kept).
  template <class Notice>
  Record pop_oldest(const Notice& notice) {
    Record oldest = std::move(records.front());
    records.pop_front();
    if (subscriber && subscriber->next <= oldest.seq) {
      subscriber->notice = notice(oldest_seq());
      evicted = std::exchange(subscriber, nullptr);
      cv.notify_all();
    }
    return oldest;
  }

  // The writer becomes the subscriber from `from_seq`, held within what the log keeps and will keep, so a
  // subscriber from beyond the newest gets every record from the next one on. When it is the subscriber
  // already and its pump runs, that pump goes on from there (start_pump then starts none), so a client holds
  // one pump per log however often it subscribes. Otherwise the old subscriber ends; in a closed log the new
  // one has ended already. A notice to this writer not yet written is no longer wanted.
  // With `replaced` the old subscriber of another writer is not left silent: its pump writes what it had
  // taken, then replaced(the seq to resume from) as an "error", as an evicted one does.
  // With `gone`, a subscriber from before the oldest kept record gets gone(from_seq, the oldest kept) as an
  // "error" and nothing else: its writer's own earlier subscription and notice not yet written end, another
  // writer's subscription is left as it is.
  std::shared_ptr<Sub> attach(ipc::ClientWriterPtr writer, uint64_t from_seq,
                              const std::function<std::string(uint64_t)>& replaced = {},
                              const std::function<std::string(uint64_t, uint64_t)>& gone = {}) {
    if (gone && from_seq < oldest_seq() && !closed) {
      if (auto earlier = evicted.lock(); earlier && earlier->writer == writer) end(*earlier);
      if (subscriber && subscriber->writer == writer) end_subscriber();
      auto sub = std::make_shared<Sub>(std::move(writer), oldest_seq());
      sub->notice = gone(from_seq, oldest_seq());
      evicted = sub;
      return sub;
    }
    const uint64_t from = std::clamp(from_seq, oldest_seq(), next_seq);
    if (subscriber && subscriber->pumped && subscriber->writer == writer) {
      subscriber->next = from;
      subscriber->handed.reset();
      cv.notify_all();
      return subscriber;
    }
    if (auto gone = evicted.lock(); gone && gone->writer == writer) end(*gone);
    if (subscriber && replaced && subscriber->writer != writer && !subscriber->ended && !subscriber->served) {
      subscriber->notice = replaced(subscriber->next);
      evicted = std::exchange(subscriber, nullptr);
      cv.notify_all();
    }
    end_subscriber();
    auto sub = std::make_shared<Sub>(std::move(writer), from);
    if (closed)
      sub->ended = true;
    else
      subscriber = sub;
    return sub;
  }

  // Ends the subscriber only when it is this very writer; whether it was.
  bool detach(const ipc::ClientWriter* writer) {
    if (!subscriber || subscriber->writer.get() != writer) return false;
    end_subscriber();
    return true;
  }

  void finish() {
    finished = true;
    cv.notify_all();
  }
  // Finished with a reason instead of an end: a subscriber gets the records, then `why` as an "error".
  void finish_with_error(std::string why) {
    end_error = std::move(why);
    finish();
  }

  // The log goes: its pump ends and its records are let go at once.
  void close() {
    closed = true;
    end_subscriber();
    records.clear();
    cv.notify_all();
  }

  void end_subscriber() {
    if (!subscriber) return;
    end(*subscriber);
    subscriber.reset();
  }

  void end(Sub& sub) {
    sub.ended = true;
    // Its pump may be waiting for its turn at the writer behind a send that is stuck.
    if (sub.writer) sub.writer->wake();
    cv.notify_all();
  }
};

namespace detail {
// Runs `body` on a thread `spawn` starts, named and under the guard; throws std::system_error when no thread
// can be started.
void spawn_pump(const ThreadSpawner& spawn, std::function<void()> body);
void write_notice(ipc::ClientWriter& writer, std::string text, const std::atomic<bool>* give_up);
}  // namespace detail

// Starts the pump of `sub` on a thread of `spawn`, unless one serves it already (its client subscribed again)
// or it has ended.
// write_record(writer, record, give_up) and write_end(writer, next_seq, give_up) answer whether the client took
// the frame (a frame the codec cannot encode is skipped and counts as taken); they pass `give_up`, the
// subscription's end, to the writer's writes, so that a pump whose subscription ended neither waits for its turn
// behind a stuck send nor writes once it has it. The end is written once, when the log is
// finished and the subscriber has taken every record. When the thread cannot be started the subscription is
// dropped, so that nothing holds the client for it, and the error is thrown on.
template <class Record, class WriteRecord, class WriteEnd>
void start_pump(std::shared_ptr<FeedCore<Record>> core, std::shared_ptr<Subscription<Record>> sub,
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
        core->cv.wait(lock, [&] {
          if (sub->ended) return true;
          if (sub->handed) {
            record = std::move(sub->handed);
            sub->handed.reset();
            return true;
          }
          // An evicted or replaced subscriber takes nothing more from the log, and gets its notice even when
          // the log has gone meanwhile (a finished stream's log may go once its new subscriber is served).
          if (sub->notice) return true;
          if (core->closed) return true;
          const uint64_t oldest = core->oldest_seq();
          if (sub->next >= oldest && sub->next < core->next_seq) {
            record = core->records[sub->next - oldest];
            ++sub->next;
            return true;
          }
          end = core->finished && sub->next >= core->next_seq;
          return end;
        });
        if (sub->ended || (core->closed && !record && !sub->notice)) break;
        if (record) {
          lock.unlock();
          const bool written = write_record(*sub->writer, *record, give_up);
          record.reset();
          lock.lock();
          if (written) continue;
        } else if (sub->notice) {
          std::string text = std::move(*sub->notice);
          sub->notice.reset();
          sub->pumped = false;
          lock.unlock();
          detail::write_notice(*sub->writer, std::move(text), give_up);
          return;
        } else if (end) {
          const uint64_t next_seq = core->next_seq;
          std::optional<std::string> why = core->end_error;
          sub->pumped = false;
          lock.unlock();
          if (why)
            detail::write_notice(*sub->writer, std::move(*why), give_up);
          else
            (void)write_end(*sub->writer, next_seq, give_up);
          lock.lock();
          sub->served = true;
          return;
        }
        // The client's connection is shut down, so it is no longer subscribed; or the write gave up waiting
        // because the subscription ended meanwhile.
        sub->ended = true;
        if (core->subscriber == sub) core->subscriber.reset();
        break;
      }
      sub->pumped = false;
    });
  } catch (...) {
    std::lock_guard lock(core->mu);
    sub->pumped = false;
    sub->ended = true;
    if (core->subscriber == sub) core->subscriber.reset();
    throw;
  }
}

}  // namespace kiv::net
