/*
 * Both waits here receive from a one-slot channel and take cancellation as an error code, not an
 * exception. A mutex release with waiters hands ownership straight to the oldest, so locked_ stays
 * true and no newcomer slips in between. A handle and its RevocableNotify meet at the shared
 * Target, whose mutex settles whether a fire or the destructor comes first.
 */
#include "kiv/runtime/sync.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>

namespace kiv::runtime {

Task<bool> Notify::wait() {
  auto [ec, v] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{}));
  co_return !ec;
}

RevocableNotify::RevocableNotify(Executor ex) : notify_(std::move(ex)), target_(std::make_shared<Target>()) {
  target_->notify = &notify_;
}

RevocableNotify::~RevocableNotify() {
  std::lock_guard lock(target_->mu);
  target_->notify = nullptr;
}

void RevocableNotify::Handle::fire() const {
  std::lock_guard lock(target_->mu);
  if (target_->notify) target_->notify->notify();
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  Executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    w = std::make_shared<Waiter>(ex);
    waiters_.push_back(w);
  }
  auto [ec, v] = co_await w->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{}));
  if (!ec) co_return Guard(this);
  bool pass_on = false;
  {
    std::lock_guard lock(m_);
    // The grant came before the cancellation was handled, so this waiter already owns the lock and
    // must hand it on, or it would stay locked.
    if (w->granted) {
      pass_on = true;
    } else {
      waiters_.remove(w);
    }
  }
  // Called outside the scope above because unlock() takes m_ itself.
  if (pass_on) unlock();
  throw asio::system_error(asio::error::operation_aborted);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  std::shared_ptr<Waiter> next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->channel.try_send(asio::error_code{}, true);
}

}  // namespace kiv::runtime
