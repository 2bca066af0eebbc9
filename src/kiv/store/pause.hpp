// The pause of the stores' retry loops. It is a parameter of each loop's options, defaulting to a real sleep,
// so a caller can count the pauses or act in them without a second entry point.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kiv::store {

using SleepFn = std::function<void(std::chrono::milliseconds)>;

inline void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace kiv::store
