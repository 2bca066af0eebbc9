#include "kiv/platform/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(Process, Liveness) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::pair<uint32_t, bool> cases[] = {
      {0, false},
      {current_pid(), true},
      {static_cast<uint32_t>(child), false},  // exited and reaped
      {static_cast<uint32_t>(INT_MAX) + 1, false},
      {4294967295u, false},  // -1 as a pid_t would ask about every process
  };
  for (const auto& [pid, alive] : cases) EXPECT_EQ(process_alive(pid), alive) << pid;
  EXPECT_EQ(current_pid(), static_cast<uint32_t>(::getpid()));
}

}  // namespace
}  // namespace kiv::platform
