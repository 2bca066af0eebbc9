/*
 * Sets SIGPIPE to ignored on the first call; later or concurrent calls change nothing.
 */
#include "kiv/base/signals.hpp"

#include <csignal>
#include <mutex>

namespace kiv {

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace kiv
