// Waiting on an endpoint's strand. An Event wakes every coroutine waiting on it, which then re-checks what it
// waits for; callbacks of ngtcp2 notify one instead of calling back into the application. Strand only (its
// executor's); no locks.
#pragma once

#include <chrono>
#include <vector>

#include <asio/steady_timer.hpp>

#include "kiv/runtime/runtime.hpp"

namespace kiv::quic::detail {

using Clock = std::chrono::steady_clock;

// notify() wakes every current waiter (by cancelling its timer). wait() returns false once the waiting
// coroutine is cancelled.
class Event {
 public:
  explicit Event(const runtime::Executor& ex) : ex_(ex) {}
  runtime::Task<bool> wait();
  void notify() {
    for (auto* t : waiting_) t->cancel();
    waiting_.clear();
  }

 private:
  runtime::Executor ex_;
  std::vector<asio::steady_timer*> waiting_;
};

}  // namespace kiv::quic::detail
