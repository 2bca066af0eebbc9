// The network runtime: one asio::io_context run by a fixed number of named worker threads, task spawning
// that reports broken invariants, and blocking entry for ordinary threads with a deadline kept on the
// calling thread itself (so it holds even while every worker is busy). Tasks run on strands of their own;
// nothing here takes a lock across a waiting point.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "kiv/base/invariant.hpp"
#include "kiv/base/io_error.hpp"

namespace kiv::runtime {

using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;
template <class T = void>
using Task = asio::awaitable<T, Executor>;

class Runtime {
 public:
  // Starts `workers` threads named `name` (at most 15 characters are kept by the kernel).
  static IoResult<std::shared_ptr<Runtime>> start(size_t workers, std::string name);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context and waits for the workers to leave it. When a worker drops the last handle, this runs
  // on a thread of its own, so that every worker has left the context before it goes.
  ~Runtime();

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }
  Strand make_strand() { return asio::make_strand(executor()); }
  const std::string& name() const { return name_; }
  size_t worker_count() const { return workers_; }
  // Whether the calling thread is one of this runtime's workers.
  bool in_worker() const;

 private:
  explicit Runtime(std::string name);
  // The handles' deleter: off the runtime's own workers.
  static void destroy(Runtime* rt);

  std::string name_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // The workers run on threads of spawn_detached (base/thread_spawner.hpp); each counts itself out of `running`
  // as the last thing it does with the runtime, shared so that it may outlive the runtime.
  struct Running {
    std::mutex m;
    std::condition_variable cv;
    size_t count = 0;
  };
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
  size_t workers_ = 0;
};

// Runs `task` on a strand of its own; an escaping broken invariant (or any exception other than the
// cancellation of the task) is reported on stderr with `where` and ends only that task.
void spawn(Executor ex, Task<void> task, std::string where);

// Cancellation seen by the current coroutine (sticky once emitted).
Task<bool> cancelled();

// Handed to an operation run through block_on: an operation that publishes a result where others can see it
// (registers a connection, a stream) calls commit() first and does so only when it returns true; after a
// successful commit it must finish without waiting. Once the caller has been told the operation timed out,
// commit() returns false.
class Abandon {
 public:
  Abandon() : state_(std::make_shared<std::atomic<int>>(0)) {}
  bool commit() {
    int expected = 0;
    return state_->compare_exchange_strong(expected, 1) || expected == 1;
  }
  bool abandoned() const { return state_->load() == 2; }
  // The caller's side: true when the operation had not committed and now never will.
  bool abandon() {
    int expected = 0;
    return state_->compare_exchange_strong(expected, 2) || expected == 2;
  }

 private:
  std::shared_ptr<std::atomic<int>> state_;
};

enum class BlockError { TimedOut };

namespace detail {
void refuse_worker_thread(const Runtime& rt);

template <class T>
struct BlockState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  bool finished_on_strand = false;  // strand only
  asio::cancellation_signal signal;  // strand only, once started
};
}  // namespace detail

// Runs op(abandon) on the runtime and waits on the calling thread for at most `limit` (no limit when
// nullopt). On timeout the operation is cancelled where it stands and TimedOut is returned, unless it had
// already committed, in which case its result is awaited. An exception of the operation is rethrown here.
// Calling it from a worker thread of `rt` is a broken invariant.
template <class T>
std::expected<T, BlockError> block_on(Runtime& rt, std::optional<std::chrono::milliseconds> limit,
                                      std::function<Task<T>(Abandon)> op) {
  detail::refuse_worker_thread(rt);
  auto st = std::make_shared<detail::BlockState<T>>();
  Abandon abandon;
  Strand strand = rt.make_strand();
  auto body = [](std::shared_ptr<detail::BlockState<T>> st, std::function<Task<T>(Abandon)> op,
                 Abandon ab) -> Task<void> {
    T v = co_await op(std::move(ab));
    std::lock_guard lock(st->m);
    st->value.emplace(std::move(v));
  };
  asio::co_spawn(strand, body(st, std::move(op), abandon),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   st->finished_on_strand = true;
                   std::lock_guard lock(st->m);
                   st->error = e;
                   st->done = true;
                   st->cv.notify_all();
                 }));
  std::unique_lock lock(st->m);
  bool in_time = true;
  if (limit) {
    in_time = st->cv.wait_for(lock, *limit, [&] { return st->done; });
  } else {
    st->cv.wait(lock, [&] { return st->done; });
  }
  if (!in_time) {
    if (abandon.abandon()) {
      lock.unlock();
      asio::post(strand, [st] {
        if (!st->finished_on_strand) st->signal.emit(asio::cancellation_type::terminal);
      });
      return std::unexpected(BlockError::TimedOut);
    }
    st->cv.wait(lock, [&] { return st->done; });
  }
  if (st->value) return std::move(*st->value);
  if (st->error) std::rethrow_exception(st->error);
  broken_invariant("blocking entry finished without a result");
}

// Awaits `inner` on `strand` and resumes the caller where it was. A cancellation of the caller is carried
// onto the strand (posted there, never emitted from a foreign thread).
template <class T>
Task<T> run_on(Strand strand, Task<T> inner) {
  struct Bridge {
    asio::cancellation_signal signal;
    bool finished = false;  // strand only
  };
  auto br = std::make_shared<Bridge>();
  auto wrapped = [](std::shared_ptr<Bridge> br, Task<T> inner) -> Task<T> {
    struct Done {
      Bridge* b;
      ~Done() { b->finished = true; }
    } done{br.get()};
    co_return co_await std::move(inner);
  };
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([br, strand](asio::cancellation_type type) {
      asio::post(strand, [br, type] {
        if (!br->finished) br->signal.emit(type);
      });
    });
  }
  struct Clear {
    asio::cancellation_slot s;
    ~Clear() {
      if (s.is_connected()) s.clear();
    }
  } clear{slot};
  co_return co_await asio::co_spawn(strand, wrapped(br, std::move(inner)),
                                    asio::bind_cancellation_slot(br->signal.slot(), asio::use_awaitable));
}

}  // namespace kiv::runtime
