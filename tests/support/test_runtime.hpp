// The network runtime of a test: blocking entry under a deadline, and a stop that first lets the work already
// handed to the runtime run (dropped endpoints and connections post their closes to their strands, and a
// runtime stopped before those run abandons them instead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "kiv/runtime/runtime.hpp"

namespace kiv::testing_support {

// Returns once the work posted to `rt` before the call has run, and what that posts in turn a few hand-offs
// deep; false at `limit`. Each round holds every worker at once: while all are held nothing runs, so whatever
// is ready then (a strand's queued close included) sits in the queue ahead of the next round's holders, and
// has run once those hold every worker in turn.
inline bool settle(runtime::Runtime& rt, std::chrono::milliseconds limit = std::chrono::seconds(30),
                   int rounds = 4) {
  struct Round {
    std::mutex mu;
    std::condition_variable cv;
    size_t held = 0;
    bool open = false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const size_t workers = rt.worker_count();
  auto post_round = [&] {
    auto r = std::make_shared<Round>();
    for (size_t i = 0; i < workers; ++i) {
      asio::post(rt.context(), [r, deadline] {
        std::unique_lock lock(r->mu);
        ++r->held;
        r->cv.notify_all();
        r->cv.wait_until(lock, deadline, [&] { return r->open; });
        --r->held;  // counts only workers held at once, should a holder leave at the deadline
      });
    }
    return r;
  };
  auto release = [](Round& r) {
    std::lock_guard lock(r.mu);
    r.open = true;
    r.cv.notify_all();
  };
  auto round = post_round();
  for (int i = 0; i < rounds; ++i) {
    bool all = false;
    {
      std::unique_lock lock(round->mu);
      all = round->cv.wait_until(lock, deadline, [&] { return round->held == workers; });
    }
    if (!all) {
      release(*round);
      return false;
    }
    auto next = i + 1 < rounds ? post_round() : nullptr;
    release(*round);
    round = next;
  }
  return true;
}

// Settles `rt` and stops it (nothing when it is already gone).
inline void stop_settled(std::shared_ptr<runtime::Runtime>& rt) {
  if (!rt) return;
  EXPECT_TRUE(settle(*rt)) << "the runtime's workers stayed busy; stopping it with work still queued";
  rt.reset();
}

// The result of `f` run on `rt`, or nullopt when it took longer than `limit` (the operation is then cancelled).
template <class T>
std::optional<T> run_within(runtime::Runtime& rt, std::function<runtime::Task<T>()> f,
                            std::chrono::milliseconds limit) {
  auto r = runtime::block_on<T>(rt, limit, [f](runtime::Abandon) { return f(); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

// A two-worker runtime per test, settled before it stops.
class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::Runtime::start(2, "kiv-broker-net");
    ASSERT_TRUE(rt) << rt.error().message;
    rt_ = *rt;
  }
  void TearDown() override { stop_settled(rt_); }

  template <class T>
  T run(std::function<runtime::Task<T>()> f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto r = run_within<T>(*rt_, std::move(f), limit);
    if (!r) {
      ADD_FAILURE() << "operation timed out";
      return T{};
    }
    return std::move(*r);
  }

  std::shared_ptr<runtime::Runtime> rt_;
};

}  // namespace kiv::testing_support
