// Waiting in tests: poll a condition until it holds or a generous deadline passes, never a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace kiv::testing_support {

// True as soon as `cond()` is; false when it still isn't after `limit`.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace kiv::testing_support
