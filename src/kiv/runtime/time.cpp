/*
 * Suspends the calling coroutine on a steady timer and turns the wait's error code into the
 * result.
 */
#include "kiv/runtime/time.hpp"

namespace kiv::runtime {

Task<bool> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{}));
  co_return !ec;
}

}  // namespace kiv::runtime
