// The real responder against a scripted fake joiner that plays frames at it.
#include "ceremony_fixture.hpp"

namespace kiv::pairing::testing {
namespace {

class ResponderTest : public CeremonyTest {
 public:
  // What one ceremony left behind: the responder's own result and the frames the fake joiner saw,
  // so a test can compare both sides of a failure.
  struct Run {
    ResponderResult result;
    Seen seen;
  };

  Run against(const Script& script, std::chrono::milliseconds hello_timeout = kHelloTimeout) {
    auto ex = rt_->executor();
    Seen seen;
    auto result = run<ResponderResult>([&, ex]() -> Task<ResponderResult> {
      // The ids are given joiner first. The responder runs on b and sees the joiner's id as its
      // remote one; the script plays on a.
      auto [a, b] = memory_pairing_link(ex, joiner.identity().to_bytes(), member.identity().to_bytes());
      auto responder = run_responder(*b, member.identity(), member_subnets, member_roster, limiter, member_now,
                                     hello_timeout);
      auto fake = play(*a, true, script, seen);
      // Both sides have to run together, since each waits for frames of the other. seen is filled
      // by the fake joiner and read only after run() has returned, so capturing it by reference
      // holds.
      auto both = co_await run_both(std::move(responder), std::move(fake));
      co_return both.first;
    });
    return {result, seen};
  }

  // Says Hello for lab at `step`, reads the Announce and sends the Spake1 of `code`; the state to finish
  // the exchange with, none when the responder did not announce.
  Task<std::optional<InitiatorState>> open_exchange(FakePeer& p, std::string code, uint64_t step = kStep) {
    co_await p.send(hello_frame("lab", step, std::nullopt));
    auto announce = co_await p.recv();
    if (!announce || !std::holds_alternative<AnnounceFrame>(*announce)) co_return std::nullopt;
    // The context binds the subnet, the announced epoch, the step and both identities. The step
    // must be the one sent in the Hello and the epoch the one from the Announce, or the two ends
    // derive different keys and confirmation fails even with the right code.
    PairingContext ctx{"lab", std::get<AnnounceFrame>(*announce).epoch, step, joiner.identity(), member.identity()};
    InitiatorStart start = initiator_start(ctx, code);
    co_await p.send(spake1_frame(start.m1));
    // The state is a member of start, not a local of its own, so it is moved explicitly; a plain
    // co_return would ask for a copy.
    co_return std::move(start.state);
  }

  // The exchange up to the responder's Spake2, checked as an honest joiner checks it; the joiner's tag.
  Task<std::optional<Tag>> exchange(FakePeer& p) {
    auto state = co_await open_exchange(p, code_for(kStep));
    if (!state) co_return std::nullopt;
    auto spake2 = co_await p.recv();
    if (!spake2 || !std::holds_alternative<Spake2Frame>(*spake2)) co_return std::nullopt;
    const auto& f = std::get<Spake2Frame>(*spake2);
    // Consumes the state and checks the responder's tag. With a wrong code this check fails, and
    // the joiner has no tag to send.
    auto finished = initiator_finish(std::move(*state), f.msg, f.tag);
    if (!finished) co_return std::nullopt;
    // The tag is handed back unsent, so that each script decides whether to confirm with it, alter
    // it or send something else.
    co_return finished->initiator_tag;
  }
};

TEST_F(ResponderTest, FailuresAgainstAScriptedJoiner) {
  const std::string confirm = "key confirmation failed \u2014 pairing aborted";
  const RateDecision untouched = RateDecision::allowed();
  // A second failure would read 2 here, so this value also shows that a ceremony is counted once
  // and not twice.
  const RateDecision counted = RateDecision::rate_limited(1);  // one failure at member_now
  // Sends `body` as the first frame and reads what comes back.
  auto opens_with = [](std::vector<uint8_t> body) -> Script {
    // The captures live in the lambda object, not in the coroutine's frame, so the Script must
    // outlive its Task. The table keeps each one alive, and against() takes it by reference and
    // returns only when the run is over.
    return [body](FakePeer& p) -> Task<void> {
      co_await p.send(body);
      co_await p.drain();
    };
  };
  auto hello_at = [](std::string subnet, uint64_t step) {
    return [subnet, step](FakePeer& p) -> Task<void> {
      co_await p.send(hello_frame(subnet, step, std::nullopt));
      co_await p.drain();
    };
  };
  // The honest exchange to the responder's Spake2, then `then` with the joiner's real tag at hand.
  auto after_exchange = [this](std::function<Task<void>(FakePeer&, const Tag&)> then) -> Script {
    return [this, then](FakePeer& p) -> Task<void> {
      auto tag = co_await exchange(p);
      if (!tag) co_return;
      co_await then(p, *tag);
      co_await p.drain();
    };
  };
  // Hello and Announce, then `then` instead of the Spake1.
  auto after_announce = [](std::function<Task<void>(FakePeer&)> then) -> Script {
    return [then](FakePeer& p) -> Task<void> {
      co_await p.send(hello_frame("lab", kStep, std::nullopt));
      co_await p.recv();
      co_await then(p);
      co_await p.drain();
    };
  };
  auto seed_hex = [](std::string hex) {
    // Entry 0 is lab's record. The text is put in directly, past seed_to_hex, so that the
    // responder itself meets the malformed value; the loop restores it before each case.
    return [hex](CeremonyTest& t) { t.member_subnets.subnets[0].seed_hex = hex; };
  };
  auto noop = [](CeremonyTest&) {};
  struct Case {
    const char* what;
    std::function<void(CeremonyTest&)> setup;
    Script script;
    std::optional<std::string> error;  // none: the ceremony succeeds
    std::vector<std::string> seen;
    // Failures before a known subnet is named leave the limiter untouched. Once the Hello has
    // named lab and the gate has opened, a failure costs one, even when the step or the stored
    // seed is at fault and no Spake1 was read.
    RateDecision after;  // the limiter's answer for lab at member_now once the ceremony ended
  };
  // Each row gives the label, the setup, the script, the responder's error, the frames the joiner
  // sees and the limiter's answer afterwards. The rows follow the protocol from the first frame to
  // the Confirm. In "Abort 2 (1)" the bracket holds the wait, matching "retry in 1s" in the error.
  const Case cases[] = {
      {"the scripted joiner is honest", noop, after_exchange([](FakePeer& p, const Tag& t) { return p.send(confirm_frame(t)); }),
       std::nullopt, {"Announce", "Spake2", "Done true", "Seed", "end"}, untouched},
      {"opens with an Abort", noop, opens_with(abort_frame(AbortReason::ConfirmFailed, 0)),
       "pairing wire protocol error: expected Hello, got Abort", {"end"}, untouched},
      {"opens with a Spake1", noop, opens_with(spake1_frame(std::vector<uint8_t>(33, 1))),
       "pairing wire protocol error: expected Hello, got Spake1", {"end"}, untouched},
      {"opens with frame length 0",
       noop,
       [](FakePeer& p) -> Task<void> {
         // A frame starts with a four-byte length, so four zero bytes announce an empty body,
         // which is refused before a body is read.
         co_await p.send_raw(std::vector<uint8_t>(4, 0));
         co_await p.drain();
       },
       "pairing wire protocol error: frame length 0 out of range", {"end"}, untouched},
      {"ends its half before the Hello",
       noop,
       [](FakePeer& p) -> Task<void> {
         co_await p.finish();
         co_await p.drain();
       },
       "pairing wire io: read len: stream ended early", {"end"}, untouched},
      {"unknown subnet", noop, hello_at("nope", kStep), "pairing rejected: unknown subnet nope", {"Abort 4", "end"},
       untouched},
      {"unknown subnet while a held name's wait lasts",
       [](CeremonyTest& t) {
         // Puts lab into its wait while the Hello names another subnet. The refusal must be the
         // one for an unknown name, and lab's single failure must stay as it was.
         t.limiter.try_begin("lab", t.member_now);
         t.limiter.finish_failed("lab", t.member_now);
       },
       hello_at("nope", kStep), "pairing rejected: unknown subnet nope", {"Abort 4", "end"}, counted},
      {"gate active", [](CeremonyTest& t) { t.limiter.try_begin("lab", t.member_now - 10); }, hello_at("lab", kStep),
       "pairing refused: a pairing ceremony is already active for this subnet", {"Abort 1", "end"},
       RateDecision::busy()},
      {"rate-limited: refused with the wait, which does not grow",
       [](CeremonyTest& t) {
         // One failure is on record before the ceremony starts. If the refusal were counted too,
         // the final answer would be a wait of 2 and not 1.
         t.limiter.try_begin("lab", t.member_now);
         t.limiter.finish_failed("lab", t.member_now);
       },
       hello_at("lab", kStep), "pairing refused: pairing rate-limited \u2014 retry in 1s", {"Abort 2 (1)", "end"},
       counted},
      {"step two ahead", noop, hello_at("lab", kStep + 2), "pairing rejected: TOTP step outside the \u00b11 window",
       {"Abort 3", "end"}, counted},
      {"step two behind", noop, hello_at("lab", kStep - 2), "pairing rejected: TOTP step outside the \u00b11 window",
       {"Abort 3", "end"}, counted},
      {"stored seed of 39 hex digits", seed_hex(std::string(39, 'a')), hello_at("lab", kStep),
       "pairing wire protocol error: stored seed is malformed", {"Abort 5", "end"}, counted},
      {"stored seed with a non-hex digit", seed_hex(std::string(39, 'a') + "g"), hello_at("lab", kStep),
       "pairing wire protocol error: stored seed is malformed", {"Abort 5", "end"}, counted},
      {"ends its half after the Hello", noop,
       [](FakePeer& p) -> Task<void> {
         co_await p.send(hello_frame("lab", kStep, std::nullopt));
         // Leaving after the Announce counts as a failure, unlike the same early end before the
         // Hello, because by now the ceremony holds lab's gate.
         co_await p.finish();
         co_await p.drain();
       },
       "pairing wire io: read len: stream ended early", {"Announce", "end"}, counted},
      {"Abort instead of Spake1", noop,
       after_announce([](FakePeer& p) { return p.send(abort_frame(AbortReason::ConfirmFailed, 0)); }), confirm,
       {"Announce", "end"}, counted},
      {"Confirm instead of Spake1", noop, after_announce([](FakePeer& p) { return p.send(confirm_frame(Tag{})); }),
       "pairing wire protocol error: expected Spake1, got Confirm", {"Announce", "end"}, counted},
      {"Spake1 that is no group element", noop,
       after_announce([](FakePeer& p) {
         // The message keeps the 33-byte size and starts with 'A'; the refusal is about the 32
         // bytes of 0xff behind it, not about the length.
         std::vector<uint8_t> bad(33, 0xff);
         bad[0] = 'A';
         return p.send(spake1_frame(bad));
       }),
       "SPAKE2 handshake failed: corrupt message", {"Announce", "Abort 5", "end"}, counted},
      {"Abort instead of Confirm", noop,
       after_exchange([](FakePeer& p, const Tag&) { return p.send(abort_frame(AbortReason::ConfirmFailed, 0)); }),
       confirm, {"Announce", "Spake2", "end"}, counted},
      {"Hello instead of Confirm", noop,
       after_exchange([](FakePeer& p, const Tag&) { return p.send(hello_frame("lab", kStep, std::nullopt)); }),
       "pairing wire protocol error: expected Confirm, got Hello", {"Announce", "Spake2", "end"}, counted},
      {"wrong joiner tag", noop,
       after_exchange([](FakePeer& p, const Tag& t) {
         Tag bad = t;
         // Flips a single bit, in byte 31, so a comparison that stopped early would take the tag
         // for the right one.
         bad[31] ^= 0x80;
         return p.send(confirm_frame(bad));
       }),
       confirm, {"Announce", "Spake2", "Done false", "end"}, counted},
      {"wrong code: the joiner cannot check the tag and aborts", noop,
       [this](FakePeer& p) -> Task<void> {
         // Only the code is off: the Hello still carries kStep, so the step window is passed and
         // the Announce arrives. The mismatch shows first at the joiner, which aborts, and so no
         // Done frame is seen.
         auto state = co_await open_exchange(p, code_for(kStep + 1));
         if (!state) co_return;
         auto spake2 = co_await p.recv();
         if (spake2 && std::holds_alternative<Spake2Frame>(*spake2)) {
           const auto& f = std::get<Spake2Frame>(*spake2);
           if (!initiator_finish(std::move(*state), f.msg, f.tag)) co_await p.send(abort_frame(AbortReason::ConfirmFailed, 0));
         }
         co_await p.drain();
       },
       confirm, {"Announce", "Spake2", "end"}, counted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before setup, which changes these same two things. In the other order it
    // would undo the setup, and without it a malformed seed or a failure would leak into the next
    // case.
    limiter = {};
    member_subnets.subnets[0].seed_hex = store::seed_to_hex(lab_seed());
    c.setup(*this);
    Run r = against(c.script);
    if (c.error) {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
      EXPECT_EQ(*r.result, (ResponderOutcome{joiner.identity().to_hex(), "lab", std::nullopt}));
    }
    EXPECT_EQ(r.seen.frames, c.seen);
    // Asking changes the limiter, as an allowed answer opens a new ceremony, so this comes last.
    // Allowed also shows that the gate was released; busy, in the gate-active case, shows that the
    // refused joiner did not release the ceremony of another.
    EXPECT_EQ(limiter.try_begin("lab", member_now), c.after);
  }
}

// A joiner that opens the connection and says nothing, or opens the stream and sends nothing, gets nothing
// and is dropped once the Hello's own deadline passes, long before the ceremony limit; nothing is counted.
TEST_F(ResponderTest, SilentJoinerIsDroppedAtTheHelloDeadline) {
  const Script silent = [](FakePeer& p) -> Task<void> { co_await p.drain(); };
  const Script half_hello = [](FakePeer& p) -> Task<void> {
    std::vector<uint8_t> body = hello_frame("lab", kStep, std::nullopt);
    // The length and two bytes of the body, then silence.
    std::vector<uint8_t> part = {0, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size()),
                                 body[0], body[1]};
    co_await p.send_raw(part);
    co_await p.drain();
  };
  for (const auto& [what, script] : {std::pair{"silent", silent}, std::pair{"half a Hello", half_hello}}) {
    SCOPED_TRACE(what);
    // A short deadline keeps the test quick, and the error text must name this value, which shows
    // that the argument is the one applied.
    Run r = against(script, 200ms);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_EQ(r.result.error().to_string(), "pairing wire io: no Hello within 200ms");
    EXPECT_EQ(r.seen.frames, std::vector<std::string>{"end"});
    EXPECT_EQ(limiter.try_begin("lab", member_now), RateDecision::allowed());
    // The check above has opened a ceremony for lab. Closing it as a success leaves no failure
    // behind; otherwise the second script's check would get busy.
    limiter.finish_ok("lab");
  }
}

TEST_F(ResponderTest, UnusableStreamOrJoinerKey) {
  auto ex = rt_->executor();
  std::array<uint8_t, 32> bad{};
  // The byte 2 followed by zeros is no valid ed25519 public key, so it cannot be turned into an
  // identity.
  bad[0] = 0x02;
  auto [accepted, bad_key] = run<std::pair<ResponderResult, ResponderResult>>(
      [&, ex]() -> Task<std::pair<ResponderResult, ResponderResult>> {
        auto [a, b] = memory_pairing_link(ex, joiner.identity().to_bytes(), member.identity().to_bytes());
        (void)co_await b->accept_bi();  // the link's one stream is gone
        // The responder's own accept_bi is now the second one on this link and fails before a
        // frame is read.
        auto r1 = co_await run_responder(*b, member.identity(), member_subnets, member_roster, limiter, member_now);
        // The bad key takes the joiner's place, so the responder on d meets it as its remote id.
        auto [c, d] = memory_pairing_link(ex, bad, member.identity().to_bytes());
        auto r2 = co_await run_responder(*d, member.identity(), member_subnets, member_roster, limiter, member_now);
        co_return std::pair{r1, r2};
      });
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().to_string(), "pairing wire io: accept_bi: connection carries a single stream");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().to_string(), "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
  // Neither failure got as far as a Hello, so there was no subnet to count it against and lab
  // stays free.
  EXPECT_EQ(limiter.try_begin("lab", member_now), RateDecision::allowed());
}

}  // namespace
}  // namespace kiv::pairing::testing
