// What the broker benchmarks share: ending the run on a set-up failure, a client connection to a broker in
// this process, and the descriptor limit raised to what the process may have.
#pragma once

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "kiv/ipc/transport.hpp"

namespace kiv::bench {

// `program` names the benchmark on stderr; exits 1.
[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// Connected and greeted as a brain, or the run ends.
inline ipc::Stream connect_client(const char* program, const std::string& name) {
  auto s = ipc::connect_local(name);
  if (!s) die(program, "connect: " + s.error().message);
  if (!ipc::send_hello(*s, ipc::Role::Brain)) die(program, "hello");
  return std::move(*s);
}

// Thousands of clients each hold a descriptor on both ends.
inline void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace kiv::bench
