// Waiting primitives shared between tasks on any threads: a wake-up notification with one stored permit and
// an asynchronous mutex with try-lock. Both are cancellation-safe: a waiter dropped by a deadline leaves no
// permit or lock behind. Internal locks are held only for the bookkeeping itself.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/experimental/concurrent_channel.hpp>

#include "kiv/runtime/runtime.hpp"

namespace kiv::runtime {

// notify() stores one permit (further calls before it is taken add nothing); wait() takes it, waiting until
// there is one. Meant for one waiter at a time.
class Notify {
 public:
  explicit Notify(Executor ex) : channel_(std::move(ex), 1) {}
  void notify() { channel_.try_send(asio::error_code{}, true); }
  // Returns false when the wait was cancelled.
  Task<bool> wait();

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits in arrival order. A cancelled waiter throws asio::system_error(operation_aborted).
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    explicit Waiter(Executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
    bool granted = false;
  };
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kiv::runtime
