// The clock-offset probe seen from runtime tasks: a measurement in flight must not hold the runtime's workers.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "kiv/pairing/ntp.hpp"
#include "pairing/fake_sntp_server.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/time.hpp"
#include "support/eventually.hpp"
#include "support/stderr_capture.hpp"

namespace kiv::pairing {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::StderrCapture;

// Holds every request until release(), then answers with a transmit time 120 s ahead of the local clock.
class GatedSntpServer : public FakeSntpServer {
 public:
  GatedSntpServer() : FakeSntpServer(120, 48, Gate::HeldUntilRelease) {}
};

// Each case reads a clock of its own, with nothing cached, whose exchange limit is long enough that only the
// release below can end the exchange.
class NtpAsync : public ::testing::Test {
 protected:
  void TearDown() override { env_set("KIV_NTP_SERVER", "off"); }
  std::shared_ptr<SntpClock> clock_ = SntpClock::make(60s);
};

struct Clocks {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> values;
  void record(uint64_t v) {
    std::lock_guard lock(mu);
    values.push_back(v);
    cv.notify_all();
  }
};

runtime::Task<void> read_clock(SntpClock* clock, Clocks* clocks) { clocks->record(co_await clock->now_async()); }

// Runs only once the request is at the server, so the readers are already waiting by then. Gives up (and the
// test fails waiting for its clock) if no request comes.
runtime::Task<void> release_then_read(GatedSntpServer* server, SntpClock* clock, Clocks* clocks) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server->requests() == 0) {
    if (std::chrono::steady_clock::now() > deadline) co_return;
    (void)co_await runtime::sleep_for(5ms);
  }
  server->release();
  clocks->record(co_await clock->now_async());
}

// Both workers' tasks wait for one measurement while a third task, which releases the server, still runs:
// the waiting tasks hold no worker. All three then see the one measured offset.
TEST_F(NtpAsync, WaitingTasksLeaveTheWorkersFree) {
  GatedSntpServer server;
  env_set("KIV_NTP_SERVER", server.address());
  auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
  Clocks clocks;
  for (int i = 0; i < 2; ++i) runtime::spawn(rt->executor(), read_clock(clock_.get(), &clocks), "waiting clock reader");
  runtime::spawn(rt->executor(), release_then_read(&server, clock_.get(), &clocks), "releasing task");
  std::unique_lock lock(clocks.mu);
  ASSERT_TRUE(clocks.cv.wait_for(lock, 60s, [&] { return clocks.values.size() == 3; }));
  uint64_t local = local_unix_secs();
  for (uint64_t v : clocks.values) {
    EXPECT_GE(v, local + 120 - 10);
    EXPECT_LE(v, local + 120);
  }
  EXPECT_EQ(server.requests(), 1);
}

// A runtime stopped while one of its tasks waits for the probe: the probe, finishing afterwards, must leave
// alone what belonged to that runtime (the waiter's wake-up lived in one of its services).
TEST_F(NtpAsync, ProbeOutlivingItsWaitersRuntimeLeavesItAlone) {
  GatedSntpServer server;
  env_set("KIV_NTP_SERVER", server.address());
  Clocks clocks;
  {
    auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
    runtime::spawn(rt->executor(), read_clock(clock_.get(), &clocks), "waiting clock reader");
    ASSERT_TRUE(eventually([&] { return server.requests() == 1; }));
  }
  StderrCapture err;
  server.release();
  // The probe says the offset only after it has woken its waiters.
  ASSERT_TRUE(eventually([&] { return err.peek().find("NTP_TOTP_OFFSET") != std::string::npos; }, 60s));
  std::lock_guard lock(clocks.mu);
  EXPECT_TRUE(clocks.values.empty());
}

// A fresh cached offset is handed out without a new exchange, to tasks and threads alike.
TEST_F(NtpAsync, FreshOffsetIsReused) {
  GatedSntpServer server;
  server.release();
  env_set("KIV_NTP_SERVER", server.address());
  EXPECT_EQ(clock_->offset(), 120);
  auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
  auto off = runtime::block_on<int64_t>(*rt, 30s, [&](runtime::Abandon) { return clock_->offset_async(); });
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, 120);
  EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace kiv::pairing
