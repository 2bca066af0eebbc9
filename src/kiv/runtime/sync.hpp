// Waiting primitives shared between tasks on any threads: a wake-up notification with one stored permit (and a
// form of it that threads outliving the runtime may fire) and an asynchronous mutex with try-lock. All are
// cancellation-safe: a waiter dropped by a deadline leaves no permit or lock behind. Internal locks are held
// only for the bookkeeping itself.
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

// A Notify owned by its waiting task, fired through handles by threads that may outlive the task and its
// runtime (a probe thread, a blocking call). A Notify's channel belongs to a service of its runtime, so no
// thread may touch one after the runtime is gone; the owner revokes its handles when it is destroyed (also
// when the runtime drops the waiting task at shutdown), and a handle fired after that does nothing.
class RevocableNotify {
  struct Target {
    std::mutex mu;
    Notify* notify = nullptr;
  };

 public:
  class Handle {
   public:
    // Wakes the owner if it still exists; safe from any thread at any time.
    void fire() const;
    bool operator==(const Handle& o) const { return target_ == o.target_; }

   private:
    friend class RevocableNotify;
    explicit Handle(std::shared_ptr<Target> t) : target_(std::move(t)) {}
    std::shared_ptr<Target> target_;
  };

  explicit RevocableNotify(Executor ex);
  // Waits for a fire() in progress, so none runs past this point.
  ~RevocableNotify();
  RevocableNotify(const RevocableNotify&) = delete;
  RevocableNotify& operator=(const RevocableNotify&) = delete;

  Handle handle() const { return Handle(target_); }
  Task<bool> wait() { return notify_.wait(); }

 private:
  Notify notify_;
  std::shared_ptr<Target> target_;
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
