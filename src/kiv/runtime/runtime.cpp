// Worker threads, task spawning and the worker-thread refusal of blocking entry.
#include "kiv/runtime/runtime.hpp"

#include <pthread.h>

#include <system_error>

#include <asio/system_error.hpp>
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/thread_spawner.hpp"

namespace kiv::runtime {
namespace detail {
void report_task_exception(std::string_view where, std::exception_ptr e);
}
namespace {
thread_local const Runtime* current_runtime = nullptr;
}

Runtime::Runtime(std::string name) : name_(std::move(name)), work_(ctx_.get_executor()) {}

void Runtime::destroy(Runtime* rt) {
  // A worker that drops the last handle is inside the context's run(): destroying the context under it would
  // leave it returning into freed memory, so the runtime goes on a thread of its own once that worker is out.
  if (rt->in_worker()) {
    try {
      spawn_detached([rt] { delete rt; });
      return;
    } catch (const std::system_error& e) {
      // No thread to give: the runtime is left as it is, which is safe where its destruction here is not.
      diag_line(fmt::format("runtime {}: left undestroyed, no thread to destroy it on: {}", rt->name_, e.what()));
      return;
    }
  }
  delete rt;
}

IoResult<std::shared_ptr<Runtime>> Runtime::start(size_t workers, std::string name) {
  std::shared_ptr<Runtime> rt(new Runtime(std::move(name)), &Runtime::destroy);
  std::string thread_name = rt->name_.substr(0, 15);
  for (size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard lock(rt->running_->m);
      ++rt->running_->count;
    }
    try {
      spawn_detached([ctx = &rt->ctx_, self = rt.get(), running = rt->running_, thread_name] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        current_runtime = self;
        for (;;) {
          bool stopped = false;
          run_guarded("runtime worker", [&] {
            ctx->run();
            stopped = true;
          });
          if (stopped) break;
        }
        current_runtime = nullptr;
        std::lock_guard lock(running->m);
        --running->count;
        running->cv.notify_all();
      });
    } catch (const std::system_error& e) {
      std::lock_guard lock(rt->running_->m);
      --rt->running_->count;
      return std::unexpected(IoError::from_errno(e.code().value(), "spawn runtime worker"));
    }
    ++rt->workers_;
  }
  return rt;
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  std::unique_lock lock(running_->m);
  running_->cv.wait(lock, [&] { return running_->count == 0; });
}

bool Runtime::in_worker() const { return current_runtime == this; }

void detail::refuse_worker_thread(const Runtime& rt) {
  if (rt.in_worker()) broken_invariant("blocking entry called from a worker thread of its own runtime");
}

void spawn(Executor ex, Task<void> task, std::string where) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), [where = std::move(where)](std::exception_ptr e) {
    if (e) detail::report_task_exception(where, e);
  });
}

Task<bool> cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace kiv::runtime

namespace kiv::runtime::detail {

void report_task_exception(std::string_view where, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;
    report_broken_invariant(where, se.what());
  } catch (const BrokenInvariant& bi) {
    report_broken_invariant(where, bi.message());
  } catch (const std::exception& other) {
    report_broken_invariant(where, other.what());
  } catch (...) {
    report_broken_invariant(where, "unknown exception");
  }
}

}  // namespace kiv::runtime::detail
