// How a component starts its detached threads: as the system does, unless its owner gives another way (the
// tests give one that refuses, to see what a component does when the system has no thread to give).
#pragma once

#include <functional>
#include <thread>

#include "kiv/base/invariant.hpp"

namespace kiv {

// Runs `body` on a detached thread; throws std::system_error when no thread can be started.
using ThreadSpawner = std::function<void(std::function<void()> body)>;

// Every detached thread of the system starts here, under the guard: whatever escapes `body` is reported on
// stderr and ends only that thread. A caller's own run_guarded names what its thread does.
inline void spawn_detached(std::function<void()> body) {
  std::thread([body = std::move(body)] { run_guarded("detached thread", body); }).detach();
}

}  // namespace kiv
