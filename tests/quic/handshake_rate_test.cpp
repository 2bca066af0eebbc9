// The rate at which a source starts server handshakes: a burst, then its rate or its share of the host's,
// whatever keys and ports it dials from; past it first packets are dropped, and other sources keep theirs.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/quic/handshake_rate.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using detail::HandshakeRate;
using Verdict = HandshakeRate::Verdict;

// ---- the policy of the buckets ----

struct Step {
  const char* source;
  uint64_t at_ms;
  Verdict verdict;
};

struct RateCase {
  const char* what;
  detail::HandshakeRateLimits limits;
  std::vector<Step> steps;
  size_t sources_after;  // buckets held once the steps ran
};

constexpr auto A = Verdict::Admit;
constexpr auto D = Verdict::Drop;

TEST(HandshakeRatePolicy, ABurstThenTheRateOrTheSourcesShareOfTheHosts) {
  const RateCase cases[] = {
      {"a burst, then the rate", {3, 2, 100},
       {{"a", 0, A}, {"a", 0, A}, {"a", 0, A}, {"a", 0, D}, {"a", 400, D}, {"a", 600, A}, {"a", 600, D}}, 1},
      {"another source has a bucket of its own", {2, 1, 100},
       {{"a", 0, A}, {"a", 0, A}, {"a", 0, D}, {"b", 0, A}, {"b", 0, A}, {"b", 0, D}, {"a", 10, D}}, 2},
      {"alone, a source may have all of the host's rate", {1, 10, 4}, {{"a", 0, A}, {"a", 200, D}, {"a", 300, A}}, 1},
      {"two sources dialing share the host's rate", {1, 10, 4},
       {{"a", 0, A}, {"b", 0, A}, {"a", 400, D}, {"b", 400, D}, {"a", 600, A}, {"b", 600, A}}, 2},
      {"a refilled bucket is forgotten", {2, 2, 100}, {{"a", 0, A}, {"b", 0, A}, {"c", 600, A}}, 1},
      {"a drained bucket is kept", {2, 2, 100}, {{"a", 0, A}, {"a", 0, A}, {"c", 600, A}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeRate rate(c.limits);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(std::string(s.source) + " at " + std::to_string(s.at_ms) + " ms");
      EXPECT_EQ(rate.admit(s.source, false, s.at_ms * 1'000'000), s.verdict);
    }
    EXPECT_EQ(rate.sources(), c.sources_after);
  }
}

// The table holds at most kMaxSources buckets, and drops none to make room (a source whose bucket went would
// start afresh): past the bound an unproved newcomer is sent a Retry, and proved ones share one bucket.
TEST(HandshakeRatePolicy, AFullTableDropsNoSourcesBucket) {
  HandshakeRate rate({2, 0, 0});  // no refill: every bucket stays
  for (size_t i = 0; i < HandshakeRate::kMaxSources; ++i) {
    ASSERT_EQ(rate.admit("s" + std::to_string(i), false, 0), Verdict::Admit);
  }
  ASSERT_EQ(rate.admit("s0", false, 0), Verdict::Admit);
  EXPECT_EQ(rate.admit("s0", false, 0), Verdict::Drop) << "its bucket is empty";
  EXPECT_EQ(rate.admit("new1", false, 0), Verdict::Retry);
  EXPECT_EQ(rate.admit("new1", true, 0), Verdict::Admit);
  EXPECT_EQ(rate.admit("new2", true, 0), Verdict::Admit);
  EXPECT_EQ(rate.admit("new3", true, 0), Verdict::Drop) << "the newcomers' shared bucket is empty";
  EXPECT_EQ(rate.admit("s0", true, 0), Verdict::Drop) << "newcomers made no source start afresh";
  EXPECT_EQ(rate.admit("s1", false, 0), Verdict::Admit);
  EXPECT_EQ(rate.sources(), HandshakeRate::kMaxSources + 1);
}

// ---- on an endpoint ----

class HandshakeRateTest : public QuicTest {
 protected:
  static constexpr size_t kBurst = 3;
  static constexpr double kRate = 2;
  static constexpr int kChurners = 32;

  struct Churn {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<size_t> attempts{0};
  };

  // One loop of the churner: a fresh endpoint at 127.0.0.50 (a fresh key and port) for each dial, closed
  // once the dial ends.
  static Task<void> churn(runtime::Executor ex, EndpointAddr to, std::shared_ptr<Churn> state) {
    while (!state->stop) {
      TransportConfig brief;  // a dropped dial gives up soon, and the loop dials again
      brief.handshake_timeout = 2s;
      // Made before the co_await: GCC 12 mishandles a braced argument inside one.
      BindSeams at_churner;
      at_churner.loopback_v4 = "127.0.0.50";
      auto bind = bind_with_seams(ex, options({"kiv-core/net/0"}), brief, std::move(at_churner));
      auto ep = co_await std::move(bind);
      if (!ep) break;
      ++state->attempts;
      auto conn = co_await ep->connect(to, "kiv-core/net/0");
      if (conn) conn->close(0, "");
      ep->close();
    }
    --state->running;
  }

  struct Accepted {
    std::atomic<size_t> churner{0};
    std::atomic<size_t> others{0};
    // The other source's connections stay up: closed at once, the close can reach the dialer before its own
    // handshake has ended, and its dial fails for that.
    std::mutex mu;
    std::vector<Connection> kept;
  };

  static Task<void> accept_all(Endpoint server, std::shared_ptr<Accepted> counts) {
    for (;;) {
      auto all = co_await server.accept_all();
      if (all.empty()) co_return;
      for (auto& inc : all) {
        const bool churner = inc.remote_address().address().to_string() == "127.0.0.50";
        auto conn = co_await inc.accept();
        if (!conn) continue;
        ++(churner ? counts->churner : counts->others);
        if (churner) {
          conn->close(0, "");
        } else {
          std::lock_guard lock(counts->mu);
          counts->kept.push_back(*conn);
        }
      }
    }
  }
};

TEST_F(HandshakeRateTest, AFreshKeyChurnFromOneSourceIsHeldToItsRateWhileAnotherSourceDials) {
  BindOptions o = options({"kiv-core/net/0"});
  o.handshake_burst = kBurst;
  o.handshake_rate = kRate;
  o.host_handshake_rate = 100 * kRate;  // two sources dialing: each still at its own rate
  auto server = bind_with(o);
  auto dialer = bind();
  EndpointAddr target = testing_support::v4_only(server.addr());
  auto accepted = std::make_shared<Accepted>();
  runtime::spawn(rt_->executor(), accept_all(server, accepted), "accept");

  auto state = std::make_shared<Churn>();
  const auto started = std::chrono::steady_clock::now();
  state->running = kChurners;
  for (int i = 0; i < kChurners; ++i) runtime::spawn(rt_->executor(), churn(rt_->executor(), target, state), "churn");
  // The churner's burst is spent before the other source dials.
  EXPECT_TRUE(testing_support::eventually([&] { return accepted->churner >= kBurst; }, 60s));

  // 127.0.0.1 dials meanwhile, within its own burst: each comes up (a dropped one would wait out the dial's
  // silence limit and fail).
  for (size_t i = 0; i < kBurst; ++i) {
    auto conn = run<Result<Connection>>([&] { return dialer.connect(target, "kiv-core/net/0"); });
    EXPECT_TRUE(conn.has_value()) << "dial " << i << ": " << (conn ? "" : conn.error().message);
  }
  // A few seconds of churn at least, so that the rate, not the burst, decides.
  testing_support::eventually([&] { return std::chrono::steady_clock::now() > started + 4s; }, 10s);
  // Every churner handshake the server completed by now was admitted by the rate by now.
  const size_t came_up = accepted->churner;
  const size_t attempts = state->attempts;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state->stop = true;
  const double bound = static_cast<double>(kBurst) + kRate * secs + 1;
  std::printf("churn of %zu dials over %.1f s: %zu came up (the rate allows %.1f); the other source: %zu of %zu\n",
              attempts, secs, came_up, bound, accepted->others.load(), kBurst);
  EXPECT_GT(static_cast<double>(attempts), bound) << "the churner asked for more than its rate";
  EXPECT_LE(static_cast<double>(came_up), bound);
  ASSERT_TRUE(testing_support::eventually([&] { return state->running == 0; }, 120s)) << "a churn dial hung";
  EXPECT_TRUE(testing_support::eventually([&] { return accepted->others == kBurst; }, 30s));
  server.close();
}

}  // namespace
}  // namespace kiv::quic::testing
