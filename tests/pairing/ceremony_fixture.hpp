// Shared set-up of the ceremony tests: a member that holds subnet "lab" (and "other"), a joiner with empty
// stores, both node keys, the code for a step, and a runner that plays both ends of one link at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "kiv/pairing/frame_io.hpp"
#include "kiv/pairing/initiator.hpp"
#include "kiv/pairing/responder.hpp"
#include "kiv/pairing/testing/memory_link.hpp"
#include "kiv/pairing/transcript.hpp"
#include "kiv/runtime/time.hpp"
#include "pairing_fixture.hpp"

namespace kiv::pairing::testing {

inline constexpr uint64_t kNow = 1'768'000'005;  // inside step 58933333
inline constexpr uint64_t kStep = kNow / 30;

inline store::Seed lab_seed() {
  store::Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xa0 + i);
  return s;
}

inline store::RosterEntry roster_member(std::string pubkey, std::string subnet, uint64_t lease) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(pubkey);
  e.subnet = std::move(subnet);
  e.label = "box";
  e.machine_id = "mid";
  e.last_seen = "1700000000";
  e.lease_epoch = lease;
  return e;
}

using InitiatorResult = std::expected<void, PairingError>;
using ResponderResult = std::expected<ResponderOutcome, PairingError>;

// What a scripted fake peer saw: the kinds of the frames it read ("Abort 6" with the reason, "Abort 2 (30)"
// with a value besides), then "end" when the real side finished or dropped its sending half, or the read error.
struct Seen {
  std::vector<std::string> frames;
};

inline std::string describe(const PairingFrame& f) {
  if (auto* a = std::get_if<AbortFrame>(&f)) {
    std::string text = "Abort " + std::to_string(a->reason);
    if (a->value != 0) text += " (" + std::to_string(a->value) + ")";
    return text;
  }
  if (auto* d = std::get_if<DoneFrame>(&f)) return d->ok ? "Done true" : "Done false";
  return std::string(frame_kind_name(f));
}

// The fake's side of the stream: sends bodies, reads and records frames.
class FakePeer {
 public:
  FakePeer(PairingStream& s, Seen& seen) : s_(s), seen_(seen) {}
  Task<void> send(std::vector<uint8_t> body) { (void)co_await write_pairing_frame(s_, body); }
  Task<void> send_raw(std::vector<uint8_t> bytes) { (void)co_await s_.write_all(bytes); }
  Task<void> finish() { (void)co_await s_.finish(); }
  Task<std::optional<PairingFrame>> recv() {
    auto f = co_await read_pairing_frame(s_);
    if (!f) {
      seen_.frames.push_back(f.error() == PairingError::io("read len: stream ended early") ? "end"
                                                                                            : f.error().to_string());
      co_return std::nullopt;
    }
    seen_.frames.push_back(describe(*f));
    co_return std::move(*f);
  }
  // Reads until the real side's sending half ends.
  Task<void> drain() {
    for (;;) {
      auto frame = co_await recv();
      if (!frame) break;
    }
  }

 private:
  PairingStream& s_;
  Seen& seen_;
};

class CeremonyTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    member_subnets.subnets.push_back(
        store::SubnetRecord{"lab", store::seed_to_hex(lab_seed()), 4, std::nullopt, std::nullopt, "1", false});
    member_subnets.subnets.push_back(
        store::SubnetRecord{"other", std::string(40, '1'), 9, std::nullopt, std::nullopt, "1", false});
    member_roster.members.push_back(roster_member("aa", "lab", 1));
    member_roster.members.push_back(roster_member("bb", "other", 1));
    member_roster.members.push_back(roster_member("cc", "lab", 2));
    member_roster.tombstones.push_back(store::Tombstone{"dd", "lab", "5"});
    member_roster.tombstones.push_back(store::Tombstone{"ee", "other", "6"});
  }

  static std::string code_for(uint64_t step) { return pairing_code_for_step(lab_seed(), step); }

  // Both real ends over one in-memory link; the joiner runs at `joiner_now` with `step_back`.
  std::pair<InitiatorResult, ResponderResult> pair_in_memory(std::string subnet, std::string code, uint64_t joiner_now,
                                                             uint64_t step_back = 0,
                                                             std::optional<Intro> intro = std::nullopt) {
    auto ex = rt_->executor();
    return run<std::pair<InitiatorResult, ResponderResult>>(
        [=, this]() -> Task<std::pair<InitiatorResult, ResponderResult>> {
          auto [a, b] = memory_pairing_link(ex, joiner.identity().to_bytes(), member.identity().to_bytes());
          co_return co_await both(*a, *b, subnet, code, joiner_now, step_back, intro);
        });
  }

  // Runs both ceremonies at once, each under the ceremony limit.
  Task<std::pair<InitiatorResult, ResponderResult>> both(PairingConn& a, PairingConn& b, std::string subnet,
                                                         std::string code, uint64_t joiner_now, uint64_t step_back,
                                                         std::optional<Intro> intro) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, r1, e2, r2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex,
                           runtime::with_timeout(kCeremonyTimeLimit,
                                                 run_initiator(a, joiner.identity(), subnet, code, joiner_subnets,
                                                               joiner_roster, joiner_now, step_back, intro)),
                           asio::experimental::deferred),
            asio::co_spawn(ex,
                           runtime::with_timeout(kCeremonyTimeLimit,
                                                 run_responder(b, member.identity(), member_subnets, member_roster,
                                                               limiter, member_now)),
                           asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable_t<runtime::Executor>{});
    (void)order;
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    EXPECT_TRUE(r1.has_value()) << "initiator exceeded the ceremony limit";
    EXPECT_TRUE(r2.has_value()) << "responder exceeded the ceremony limit";
    InitiatorResult ir = r1 ? *r1 : std::unexpected(PairingError::io("timed out"));
    ResponderResult rr = r2 ? *r2 : std::unexpected(PairingError::io("timed out"));
    co_return std::pair{ir, rr};
  }

  // Whether the responder counted a failure for `subnet` (the next ceremony at the same time must wait).
  bool failure_counted(const std::string& subnet) {
    RateDecision d = limiter.try_begin(subnet, member_now);
    if (d.kind == RateDecision::Kind::Allowed) limiter.finish_ok(subnet);
    EXPECT_NE(d.kind, RateDecision::Kind::Busy) << "the gate was left active";
    return d.kind == RateDecision::Kind::RateLimited;
  }

  // Public: table cases adjust them through a reference to the fixture.
 public:
  proto::NodeKey member = proto::NodeKey::from_seed(std::array<uint8_t, 32>{7});
  proto::NodeKey joiner = proto::NodeKey::from_seed(std::array<uint8_t, 32>{8});
  store::SubnetStore member_subnets;
  store::RosterStore member_roster;
  store::SubnetStore joiner_subnets;
  store::RosterStore joiner_roster;
  RateLimiter limiter;
  uint64_t member_now = kNow;
};

}  // namespace kiv::pairing::testing

namespace kiv::pairing::testing {

using Script = std::function<Task<void>(FakePeer&)>;

// Runs two tasks at once and returns both results.
template <class A, class B>
Task<std::pair<A, B>> run_both(Task<A> a, Task<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable_t<runtime::Executor>{});
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  co_return std::pair<A, B>{std::move(r1), std::move(r2)};
}

// The fake's task: takes the stream (accepting or opening it), plays the script, then drops the stream.
inline Task<int> play(PairingConn& conn, bool opens, const Script& script, Seen& seen) {
  LinkResult<std::unique_ptr<PairingStream>> s;
  if (opens) {
    s = co_await conn.open_bi();
  } else {
    s = co_await conn.accept_bi();
  }
  if (!s) {
    seen.frames.push_back("no stream");
    co_return 0;
  }
  FakePeer peer(**s, seen);
  co_await script(peer);
  co_return 0;
}

}  // namespace kiv::pairing::testing
