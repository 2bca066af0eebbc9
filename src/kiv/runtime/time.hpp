// Sleeps and time limits inside tasks. A limit cancels the operation it bounds and waits for it to wind
// down, so the bounded operation must honour cancellation (every wait of this runtime and the QUIC layer does).
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>

#include "kiv/runtime/runtime.hpp"

namespace kiv::runtime {

// Returns false when cancelled before the time was up.
Task<bool> sleep_for(std::chrono::steady_clock::duration d);

// The operation's result, or nullopt when `limit` passed first (the operation is then cancelled).
// T must be default-constructible.
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<T> op) {
  Executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, e0, value, ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred), timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<Executor>{});
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::optional<T>(std::move(value));
  }
  co_return std::nullopt;
}

}  // namespace kiv::runtime
