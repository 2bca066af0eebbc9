// Process liveness and identity. A pid is alive when kill(pid, 0) succeeds; 0 and pids above INT_MAX are
// never alive (as a pid_t they would name the caller's process group or every process).
#pragma once

#include <cstdint>

namespace kiv::platform {

bool process_alive(uint32_t pid);
uint32_t current_pid();

}  // namespace kiv::platform
