/*
 * wait() parks its coroutine on a timer that never expires, so notify() or a cancellation ends it.
 */
#include "kiv/quic/event.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>

namespace kiv::quic::detail {

runtime::Task<bool> Event::wait() {
  asio::steady_timer timer(ex_, Clock::time_point::max());
  waiting_.push_back(&timer);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable_t<runtime::Executor>{}));
  // After a cancellation the timer is still listed and would dangle.
  std::erase(waiting_, &timer);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace kiv::quic::detail
