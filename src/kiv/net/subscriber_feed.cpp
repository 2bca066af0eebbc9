// The pump threads of log subscribers, and the eviction notice they end with.
#include "kiv/net/subscriber_feed.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "kiv/ipc/session_payloads.hpp"

namespace kiv::net::detail {

namespace {
std::atomic<bool> spawns_fail{false};
}  // namespace

void spawn_pump(std::function<void()> body) {
  if (spawns_fail.load()) throw std::system_error(EAGAIN, std::generic_category(), "pump thread not started");
  std::thread([body = std::move(body)] {
    // Named, so that a pump outliving its subscription shows in a thread listing.
    ::pthread_setname_np(::pthread_self(), kPumpThreadName);
    run_guarded("net subscriber pump", body);
  }).detach();
}

void write_notice(ipc::ClientWriter& writer, std::string text) {
  (void)writer.write(ipc::record_envelope(ipc::kind::Error, ipc::ErrorEvent{std::move(text)}));
}

void fail_pump_spawns_for_test(bool fail) { spawns_fail.store(fail); }

}  // namespace kiv::net::detail
