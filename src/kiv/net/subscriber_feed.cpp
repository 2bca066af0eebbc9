// The pump threads of log subscribers, and the eviction notice they end with.
#include "kiv/net/subscriber_feed.hpp"

#include <pthread.h>

#include <atomic>

#include "kiv/ipc/session_payloads.hpp"

namespace kiv::net::detail {

void spawn_pump(const ThreadSpawner& spawn, std::function<void()> body) {
  spawn([body = std::move(body)] {
    // Named, so that a pump outliving its subscription shows in a thread listing.
    ::pthread_setname_np(::pthread_self(), kPumpThreadName);
    run_guarded("net subscriber pump", body);
  });
}

void write_notice(ipc::ClientWriter& writer, std::string text, const std::atomic<bool>* give_up) {
  (void)writer.write(ipc::record_envelope(ipc::kind::Error, ipc::ErrorEvent{std::move(text)}), give_up);
}

}  // namespace kiv::net::detail
