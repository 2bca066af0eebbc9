// The real initiator against a scripted fake responder that plays frames at it.
#include "ceremony_fixture.hpp"

namespace kiv::pairing::testing {
namespace {

// Runs the real initiator on one end of a link and a script on the other, and returns both what
// the initiator answered and which frames it sent. Scripts can lie at a chosen point of the
// protocol, which a real responder would not do.
class InitiatorTest : public CeremonyTest {
 public:
  struct Run {
    InitiatorResult result;
    Seen seen;
  };

  // Both sides run at the same time, as each waits for the other's frames. The code is made for
  // now / 30 - step_back without a lower limit: now = 10 with step_back = 1 wraps around. That
  // does no harm when the script aborts after the Hello, but a script that goes on to the exchange
  // needs a time of at least step_back steps.
  Run against(const Script& script, uint64_t now = kNow, uint64_t step_back = 0) {
    auto ex = rt_->executor();
    Seen seen;
    auto result = run<InitiatorResult>([&, ex]() -> Task<InitiatorResult> {
      auto [a, b] = memory_pairing_link(ex, joiner.identity().to_bytes(), member.identity().to_bytes());
      auto both = co_await run_both(
          run_initiator(*a, joiner.identity(), "lab", code_for(now / 30 - step_back), joiner_subnets, joiner_roster,
                        now, step_back, std::nullopt),
          play(*b, false, script, seen));
      co_return both.first;
    });
    return {result, seen};
  }

  // Reads the Hello and Spake1 after announcing `epoch`, and runs the real responder's exchange on them.
  Task<std::optional<ResponderExchange>> exchange(FakePeer& p, uint64_t epoch) {
    // Expects a Hello first; any other frame kind would make the std::get below throw.
    auto hello = co_await p.recv();
    if (!hello) co_return std::nullopt;
    co_await p.send(announce_frame(epoch));
    auto spake1 = co_await p.recv();
    if (!spake1 || !std::holds_alternative<Spake1Frame>(*spake1)) co_return std::nullopt;
    const auto& h = std::get<HelloFrame>(*hello);
    // The context ties the exchange to subnet, epoch, step and both identities. Epoch and step
    // must be the ones that crossed the wire, or the tags would differ from those the initiator
    // computes and a script could not get past confirmation.
    PairingContext ctx{h.subnet, epoch, h.step, joiner.identity(), member.identity()};
    // Uses the code of the step named in the Hello, so both sides start from the same secret and a
    // later failure is the script's doing.
    auto r = responder_exchange(ctx, code_for(h.step), std::get<Spake1Frame>(*spake1).msg);
    if (!r) co_return std::nullopt;
    // Returns the responder's message and tag without sending them, which leaves the script free
    // to alter them first.
    co_return std::move(*r);
  }
};

// Each row breaks the protocol at one point and fixes two things: the error the caller gets and
// the frames that still went out.
TEST_F(InitiatorTest, FailuresAgainstAScriptedResponder) {
  const std::string confirm = "key confirmation failed \u2014 pairing aborted";
  // Answers the Hello with one frame, then keeps reading, so that whatever the initiator still
  // sends, up to the end of its stream, is recorded.
  auto reply = [](std::vector<uint8_t> body) -> Script {
    return [body](FakePeer& p) -> Task<void> {
      co_await p.recv();
      co_await p.send(body);
      co_await p.drain();
    };
  };
  // Runs the exchange, then plays `then` with the real tags at hand.
  auto after_exchange = [this](std::function<Task<void>(FakePeer&, ResponderExchange&)> then) -> Script {
    return [this, then](FakePeer& p) -> Task<void> {
      // The exchange lives in this coroutine, and the awaited step only borrows it by reference.
      auto r = co_await exchange(p, 4);
      if (!r) co_return;
      co_await then(p, *r);
      co_await p.drain();
    };
  };
  auto spake2_of = [](ResponderExchange& r) { return spake2_frame(r.m2, r.responder_tag); };
  Tag zero{};
  struct Case {
    const char* what;
    Script script;
    std::string error;
    std::vector<std::string> seen;
  };
  // An Abort in place of Announce, Spake2 or Done is reported by its reason; in place of Seed it
  // is just an unexpected frame. The initiator sends an Abort of its own, reason 6, only when the
  // responder's message or tag does not hold up. A wrong frame, an Abort or a broken stream ends
  // the run without a reply.
  const Case cases[] = {
      {"rate-limited", reply(abort_frame(AbortReason::RateLimited, 30)),
       "pairing refused: pairing rate-limited \u2014 retry in 30s", {"Hello", "end"}},
      {"busy", reply(abort_frame(AbortReason::Busy, 0)),
       "pairing refused: a pairing ceremony is already active for this subnet", {"Hello", "end"}},
      {"unknown subnet names the subnet asked for", reply(abort_frame(AbortReason::UnknownSubnet, 0)),
       "pairing rejected: unknown subnet lab", {"Hello", "end"}},
      {"abort reason 0", reply(abort_frame(static_cast<AbortReason>(0), 0)),
       "pairing wire protocol error: unknown abort reason 0", {"Hello", "end"}},
      {"abort reason 5 after Hello", reply(abort_frame(AbortReason::ResponderFailed, 0)), confirm, {"Hello", "end"}},
      {"Spake2 instead of Announce", reply(spake2_frame({}, zero)),
       "pairing wire protocol error: expected Announce, got Spake2", {"Hello", "end"}},
      {"frame length 0",
       [](FakePeer& p) -> Task<void> {
         co_await p.recv();
         std::vector<uint8_t> zero_length(4, 0);
         // Sent raw because the four zero bytes are themselves the length prefix; the normal send
         // would put a length in front of them.
         co_await p.send_raw(zero_length);
         co_await p.drain();
       },
       "pairing wire protocol error: frame length 0 out of range", {"Hello", "end"}},
      {"stream ends after the Hello",
       [](FakePeer& p) -> Task<void> {
         co_await p.recv();
         // Ends only the script's sending side; it still reads afterwards and so sees the
         // initiator close.
         co_await p.finish();
         co_await p.drain();
       },
       "pairing wire io: read len: stream ended early", {"Hello", "end"}},
      {"Done instead of Spake2",
       [](FakePeer& p) -> Task<void> {
         co_await p.recv();
         co_await p.send(announce_frame(4));
         // Takes the Spake1, so that the Done arrives exactly where Spake2 is due.
         co_await p.recv();
         co_await p.send(done_frame(true));
         co_await p.drain();
       },
       "pairing wire protocol error: expected Spake2, got Done", {"Hello", "Spake1", "end"}},
      {"TOTP-window abort instead of Spake2",
       after_exchange([](FakePeer& p, ResponderExchange&) { return p.send(abort_frame(AbortReason::TotpWindow, 0)); }),
       "pairing rejected: TOTP step outside the \u00b11 window", {"Hello", "Spake1", "end"}},
      {"corrupt responder message",
       after_exchange([](FakePeer& p, ResponderExchange& r) {
         // Has the size and the leading side byte of a proper message, so the 32 bytes behind it
         // are what gets rejected, not the side or the length.
         std::vector<uint8_t> bad(33, 0xff);
         bad[0] = 'B';
         return p.send(spake2_frame(bad, r.responder_tag));
       }),
       "SPAKE2 handshake failed: corrupt message", {"Hello", "Spake1", "Abort 6", "end"}},
      {"wrong responder tag",
       after_exchange([](FakePeer& p, ResponderExchange& r) {
         Tag t = r.responder_tag;
         // Flips a single bit. The message itself stays correct, so both ends derive the same key
         // and only the comparison of the tags can fail.
         t[0] ^= 1;
         return p.send(spake2_frame(r.m2, t));
       }),
       confirm, {"Hello", "Spake1", "Abort 6", "end"}},
      {"Done false",
       after_exchange([spake2_of](FakePeer& p, ResponderExchange& r) -> Task<void> {
         co_await p.send(spake2_of(r));
         // Waits for the initiator's Confirm, so the answer that follows is read in the place of
         // Done.
         co_await p.recv();
         co_await p.send(done_frame(false));
       }),
       confirm, {"Hello", "Spake1", "Confirm", "end"}},
      {"busy abort instead of Done",
       after_exchange([spake2_of](FakePeer& p, ResponderExchange& r) -> Task<void> {
         co_await p.send(spake2_of(r));
         co_await p.recv();
         co_await p.send(abort_frame(AbortReason::Busy, 0));
       }),
       "pairing refused: a pairing ceremony is already active for this subnet", {"Hello", "Spake1", "Confirm", "end"}},
      {"Seed instead of Done",
       after_exchange([spake2_of](FakePeer& p, ResponderExchange& r) -> Task<void> {
         co_await p.send(spake2_of(r));
         co_await p.recv();
         // A Seed ahead of Done is refused even though the keys agree: the initiator has to hear
         // that its own confirmation was accepted first.
         co_await p.send(seed_frame(lab_seed(), 4, {}, {}));
       }),
       "pairing wire protocol error: expected Done, got Seed", {"Hello", "Spake1", "Confirm", "end"}},
      {"Abort instead of Seed",
       after_exchange([spake2_of](FakePeer& p, ResponderExchange& r) -> Task<void> {
         co_await p.send(spake2_of(r));
         co_await p.recv();
         // Done is accepted here, so the run has reached its last step, and the reason in the next
         // frame is no longer translated.
         co_await p.send(done_frame(true));
         co_await p.send(abort_frame(AbortReason::ConfirmFailed, 0));
       }),
       "pairing wire protocol error: expected Seed, got Abort", {"Hello", "Spake1", "Confirm", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    joiner_subnets = {};
    joiner_roster = {};
    Run r = against(c.script);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().to_string(), c.error);
    EXPECT_EQ(r.seen.frames, c.seen);
    EXPECT_TRUE(joiner_subnets.subnets.empty());
    // Nothing is stored on failure, not even in the last row, where both confirmations had
    // succeeded and only the Seed was missing.
    EXPECT_TRUE(joiner_roster.members.empty() && joiner_roster.tombstones.empty());
  }
}

// The responder announces epoch 4 but its Seed says 9, so the stored value shows which of the two
// was used.
TEST_F(InitiatorTest, StoredEpochIsTheSeedsAndARosterlessSeedLeavesTheRoster) {
  // An entry the Seed does not mention; if a missing roster replaced the local one, this entry
  // would be lost.
  joiner_roster.members.push_back(roster_member("zz", "lab", 1));
  store::RosterStore before = joiner_roster;
  Run r = against([this](FakePeer& p) -> Task<void> {
    auto x = co_await exchange(p, 4);
    if (!x) co_return;
    co_await p.send(spake2_frame(x->m2, x->responder_tag));
    co_await p.recv();
    co_await p.send(done_frame(true));
    store::Seed s = lab_seed();
    // Tag, seed and epoch only: 29 bytes.
    std::vector<uint8_t> seed = concat({{7}, std::vector<uint8_t>(s.begin(), s.end()), hex_bytes("0000000000000009")});
    co_await p.send(seed);
    co_await p.drain();
  });
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  auto rec = joiner_subnets.find("lab");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->epoch, 9u);
  EXPECT_EQ(rec->seed_bytes(), lab_seed());
  // The whole store is compared, tombstones included.
  EXPECT_EQ(joiner_roster, before);
}

TEST_F(InitiatorTest, HelloCarriesTheStepMinusStepBackNeverBelowZero) {
  struct Case {
    uint64_t now, step_back, want;
  };
  // 45 / 30 is step 1, and one back gives 0. 10 / 30 is step 0, and one back stays at 0 instead of
  // wrapping to a huge number.
  const Case cases[] = {{kNow, 0, kStep}, {kNow, 1, kStep - 1}, {10, 1, 0}, {10, 0, 0}, {45, 1, 0}};
  for (const Case& c : cases) {
    // A start value that no row expects, so a Hello that never arrives shows up as a mismatch.
    uint64_t step = 999;
    // The run's own result is ignored; the Abort is only there to end it once the step has been
    // read.
    against(
        [&step](FakePeer& p) -> Task<void> {
          auto h = co_await p.recv();
          if (h && std::holds_alternative<HelloFrame>(*h)) step = std::get<HelloFrame>(*h).step;
          co_await p.send(abort_frame(AbortReason::Busy, 0));
        },
        c.now, c.step_back);
    EXPECT_EQ(step, c.want) << c.now << " back " << c.step_back;
  }
}

// Two failures that come before any frame is exchanged.
TEST_F(InitiatorTest, UnusableStreamOrResponderKey) {
  auto ex = rt_->executor();
  std::array<uint8_t, 32> bad{};
  bad[0] = 0x02;
  auto [opened, bad_key] = run<std::pair<InitiatorResult, InitiatorResult>>(
      [&, ex]() -> Task<std::pair<InitiatorResult, InitiatorResult>> {
        // The link gives out one stream, so taking it here makes the initiator's own open fail.
        auto [a, b] = memory_pairing_link(ex, joiner.identity().to_bytes(), member.identity().to_bytes());
        (void)co_await a->open_bi();  // the link's one stream is gone
        auto r1 = co_await run_initiator(*a, joiner.identity(), "lab", "000000", joiner_subnets, joiner_roster, kNow,
                                         0, std::nullopt);
        // Nobody plays on the other end of this link, so the bad key has to be refused before the
        // initiator waits for an answer.
        auto [c, d] = memory_pairing_link(ex, joiner.identity().to_bytes(), bad);
        auto r2 = co_await run_initiator(*c, joiner.identity(), "lab", "000000", joiner_subnets, joiner_roster, kNow,
                                         0, std::nullopt);
        co_return std::pair{r1, r2};
      });
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(), "pairing wire io: open_bi: connection carries a single stream");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().to_string(),
            "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
}

}  // namespace
}  // namespace kiv::pairing::testing
