// The pump threads of log subscribers.
#include "kiv/net/subscriber_feed.hpp"

#include <pthread.h>

namespace kiv::net::detail {

void spawn_pump(const ThreadSpawner& spawn, std::function<void()> body) {
  spawn([body = std::move(body)] {
    // Named, so that a pump outliving its subscription shows in a thread listing.
    ::pthread_setname_np(::pthread_self(), kPumpThreadName);
    run_guarded("net subscriber pump", body);
  });
}

}  // namespace kiv::net::detail
