// How a component starts its detached threads: as the system does, unless its owner gives another way (the
// tests give one that refuses, to see what a component does when the system has no thread to give).
#pragma once

#include <functional>
#include <thread>

namespace kiv {

// Runs `body` on a detached thread; throws std::system_error when no thread can be started.
using ThreadSpawner = std::function<void(std::function<void()> body)>;

inline void spawn_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace kiv
