/*
 * Range-checks a pid before narrowing it to pid_t, then probes it with signal 0, which delivers
 * nothing.
 */
#include "kiv/platform/process.hpp"

#include <climits>
#include <signal.h>
#include <unistd.h>

namespace kiv::platform {

bool process_alive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

}  // namespace kiv::platform
