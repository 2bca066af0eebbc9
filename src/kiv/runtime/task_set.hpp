// A set of tasks whose results are taken in completion order, with abort. Each task runs on a strand of its
// own; abort_all() (and destroying the set) cancels every task still running, whose results are dropped.
// A task that ends by a broken invariant is reported on stderr and yields no result.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/sync.hpp"

namespace kiv::runtime {

namespace detail {
void report_task_exception(std::string_view where, std::exception_ptr e);
}

template <class T>
class TaskSet {
 public:
  TaskSet(Executor ex, std::string where)
      : ex_(ex), shared_(std::make_shared<Shared>(ex)), where_(std::move(where)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(Task<T> task) {
    auto entry = std::make_shared<Entry>(asio::make_strand(ex_));
    {
      std::lock_guard lock(shared_->m);
      ++shared_->running;
      entries_.push_back(entry);
    }
    auto body = [](std::shared_ptr<Shared> sh, std::shared_ptr<Entry> entry, Task<T> task) -> Task<void> {
      T value = co_await std::move(task);
      std::lock_guard lock(sh->m);
      if (!entry->aborted) sh->results.push_back(std::move(value));
    };
    asio::co_spawn(entry->strand, body(shared_, entry, std::move(task)),
                   asio::bind_cancellation_slot(entry->signal.slot(),
                                                [sh = shared_, entry, where = where_](std::exception_ptr e) {
                                                  entry->finished = true;
                                                  if (e) detail::report_task_exception(where, e);
                                                  {
                                                    std::lock_guard lock(sh->m);
                                                    --sh->running;
                                                  }
                                                  sh->wake.notify();
                                                }));
  }

  // The next result in completion order; nullopt once no task is left running and none is waiting.
  Task<std::optional<T>> join_next() {
    for (;;) {
      {
        std::lock_guard lock(shared_->m);
        if (!shared_->results.empty()) {
          T v = std::move(shared_->results.front());
          shared_->results.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (shared_->running == 0) co_return std::nullopt;
      }
      if (!co_await shared_->wake.wait()) co_return std::nullopt;
    }
  }

  void abort_all() {
    std::vector<std::shared_ptr<Entry>> entries;
    {
      std::lock_guard lock(shared_->m);
      entries.swap(entries_);
      for (auto& e : entries) e->aborted = true;
      shared_->results.clear();
    }
    for (auto& e : entries) {
      asio::post(e->strand, [e] {
        if (!e->finished) e->signal.emit(asio::cancellation_type::terminal);
      });
    }
  }

  size_t running() const {
    std::lock_guard lock(shared_->m);
    return shared_->running;
  }

 private:
  struct Shared {
    explicit Shared(Executor ex) : wake(ex) {}
    mutable std::mutex m;
    std::deque<T> results;
    size_t running = 0;
    Notify wake;
  };
  struct Entry {
    explicit Entry(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;  // strand only
    bool finished = false;             // strand only
    bool aborted = false;              // under Shared::m
  };

  Executor ex_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::string where_;
};

}  // namespace kiv::runtime
