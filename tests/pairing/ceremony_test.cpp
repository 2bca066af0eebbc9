// Both real ceremony ends against each other over an in-memory link: the success path and every refusal
// that the two sides reach on their own.
#include "ceremony_fixture.hpp"

namespace kiv::pairing::testing {
namespace {

// The full path with nothing in the way: both clocks stand at kNow and the code is the one for the
// step announced. The intro travels from the joiner to the member, while seed, epoch and roster
// travel back, so each side is checked for what it could only have got over the link.
TEST_F(CeremonyTest, JoinerReceivesSeedEpochAndTheSubnetsRoster) {
  Intro intro{"desk", std::string(64, 'c')};
  auto [ir, rr] = pair_in_memory("lab", code_for(kStep), kNow, 0, intro);
  ASSERT_TRUE(ir.has_value()) << ir.error().to_string();
  ASSERT_TRUE(rr.has_value()) << rr.error().to_string();
  // The member's outcome names the joiner by the key of its link identity and repeats the intro
  // field for field.
  EXPECT_EQ(*rr, (ResponderOutcome{joiner.identity().to_hex(), "lab", intro}));
  auto rec = joiner_subnets.find("lab");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->seed_bytes(), lab_seed());
  EXPECT_EQ(rec->epoch, 4u);
  // Only the lab entries travel, under the subnet the joiner asked for.
  EXPECT_EQ(joiner_roster.members, (std::vector{roster_member("aa", "lab", 1), roster_member("cc", "lab", 2)}));
  EXPECT_EQ(joiner_roster.tombstones, (std::vector{store::Tombstone{"dd", "lab", "5"}}));
  EXPECT_FALSE(failure_counted("lab"));
}

TEST_F(CeremonyTest, OutcomesOfBothEnds) {
  struct Case {
    const char* what;
    std::function<void(CeremonyTest&)> setup;
    std::string subnet;
    int64_t joiner_offset;  // joiner clock minus member clock, seconds
    uint64_t step_back;
    int64_t code_step_offset;  // the typed code is for the announced step plus this
    // An empty optional means that this end must succeed. The two ends are listed separately
    // because they may fail with different errors.
    std::optional<std::string> initiator_error;
    std::optional<std::string> responder_error;
    int counted;  // 1: a failure was counted; 0: none; 2: the gate the test took is still held, untouched
  };
  const std::string confirm = "key confirmation failed \u2014 pairing aborted";
  const std::string window = "pairing rejected: TOTP step outside the \u00b11 window";
  auto noop = [](CeremonyTest&) {};
  // Writes the stored text directly, past any check made when a subnet is created. A seed is 20
  // bytes, so 40 hex digits; the rows with 39 and 41 sit just on either side of that.
  auto seed_hex = [](std::string hex) {
    return [hex](CeremonyTest& t) { t.member_subnets.subnets[0].seed_hex = hex; };
  };
  const Case cases[] = {
      {"joiner one step ahead", noop, "lab", 30, 0, 0, {}, {}, 0},
      {"joiner one step behind", noop, "lab", -30, 0, 0, {}, {}, 0},
      {"retry against the previous step", noop, "lab", 0, 1, 0, {}, {}, 0},
      {"joiner two steps ahead", noop, "lab", 60, 0, 0, window, window, 1},
      {"joiner two steps behind", noop, "lab", -60, 0, 0, window, window, 1},
      {"wrong code", noop, "lab", 0, 0, 7, confirm, confirm, 1},
      {"code of the next step", noop, "lab", 0, 0, 1, confirm, confirm, 1},
      {"unknown subnet", noop, "nope", 0, 0, 0, "pairing rejected: unknown subnet nope",
       "pairing rejected: unknown subnet nope", 0},
      {"stored seed of 39 hex digits", seed_hex(std::string(39, 'a')), "lab", 0, 0, 0, confirm,
       "pairing wire protocol error: stored seed is malformed", 1},
      {"stored seed of 41 hex digits", seed_hex(std::string(41, 'a')), "lab", 0, 0, 0, confirm,
       "pairing wire protocol error: stored seed is malformed", 1},
      {"gate active", [](CeremonyTest& t) { t.limiter.try_begin("lab", t.member_now - 10); }, "lab", 0, 0, 0,
       "pairing refused: a pairing ceremony is already active for this subnet",
       "pairing refused: a pairing ceremony is already active for this subnet", 2},
      {"rate-limited", [](CeremonyTest& t) {
         t.limiter.try_begin("lab", t.member_now);
         t.limiter.finish_failed("lab", t.member_now);
       },
       "lab", 0, 0, 0, "pairing refused: pairing rate-limited \u2014 retry in 1s",
       "pairing refused: pairing rate-limited \u2014 retry in 1s", 1},
  };
  // The cases share one fixture, so stores, limiter and the member's seed are put back before the
  // setup of each row runs. Without that, a subnet stored by a successful row would still be there
  // when a failing row expects none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    joiner_subnets = {};
    joiner_roster = {};
    limiter = {};
    member_subnets.subnets[0].seed_hex = store::seed_to_hex(lab_seed());
    c.setup(*this);
    // A negative offset wraps in unsigned arithmetic and still gives the right sum: kNow plus -30
    // is thirty seconds before kNow.
    uint64_t joiner_now = kNow + c.joiner_offset;
    // The step the joiner puts in its Hello. An offset of 60 seconds gives kStep + 2, outside the
    // window, while a step_back of 1 with equal clocks gives kStep - 1, just inside it.
    uint64_t announced = joiner_now / 30 - c.step_back;
    // The code is made for a step that may differ from the announced one. With an offset of 7 the
    // announced step is still within the window, so the attempt gets as far as key confirmation
    // and fails there.
    auto [ir, rr] = pair_in_memory(c.subnet, code_for(announced + c.code_step_offset), joiner_now, c.step_back);
    if (c.initiator_error) {
      ASSERT_FALSE(ir.has_value());
      EXPECT_EQ(ir.error().to_string(), *c.initiator_error);
      // A joiner that fails must not have stored a subnet or a member, however far the ceremony
      // went.
      EXPECT_TRUE(joiner_subnets.subnets.empty());
      EXPECT_TRUE(joiner_roster.members.empty());
    } else {
      EXPECT_TRUE(ir.has_value()) << ir.error().to_string();
      EXPECT_TRUE(joiner_subnets.find("lab").has_value());
    }
    // With a malformed stored seed only the member learns the cause; the joiner sees the same text
    // as for a wrong code.
    if (c.responder_error) {
      ASSERT_FALSE(rr.has_value());
      EXPECT_EQ(rr.error().to_string(), *c.responder_error);
    } else {
      EXPECT_TRUE(rr.has_value()) << rr.error().to_string();
    }
    if (c.counted == 2) {
      // Busy shows that the refused attempt did not release a gate that belongs to another
      // ceremony.
      EXPECT_EQ(limiter.try_begin("lab", member_now), RateDecision::busy());
    } else if (c.subnet == "lab") {
      // In the rate-limited row the setup has itself reported a failed attempt, so the 1 there is
      // the setup's own count.
      EXPECT_EQ(failure_counted("lab"), c.counted == 1);
    }
    // An unknown subnet takes no gate, of its name or any other: asked again at once, the answer is the same.
    if (c.subnet == "nope") {
      auto [again_ir, again_rr] = pair_in_memory("nope", code_for(announced), joiner_now);
      ASSERT_FALSE(again_rr.has_value());
      EXPECT_EQ(again_rr.error().to_string(), "pairing rejected: unknown subnet nope");
      ASSERT_FALSE(again_ir.has_value());
      EXPECT_EQ(again_ir.error().to_string(), "pairing rejected: unknown subnet nope");
      // Had either attempt left a gate behind under this name, the answer here would be busy.
      EXPECT_EQ(limiter.try_begin("nope", member_now), RateDecision::allowed());
    }
  }
}

// Pairing again for a subnet the joiner already has must not replace its credentials, yet it still
// merges the member's roster.
TEST_F(CeremonyTest, SubnetAlreadyHeldKeepsItsSeedAndEpochButTakesTheRoster) {
  store::Seed old;
  old.fill(0x01);
  ASSERT_TRUE(joiner_subnets.create("lab", old, 1).has_value());
  joiner_roster.members.push_back(roster_member("aa", "lab", 5));  // newer than the member's: kept
  auto [ir, rr] = pair_in_memory("lab", code_for(kStep), kNow);
  ASSERT_TRUE(ir.has_value()) << ir.error().to_string();
  ASSERT_TRUE(rr.has_value()) << rr.error().to_string();
  ASSERT_EQ(joiner_subnets.subnets.size(), 1u);
  EXPECT_EQ(joiner_subnets.subnets[0].seed_bytes(), old);
  EXPECT_EQ(joiner_subnets.subnets[0].epoch, 1u);
  // The joiner's own entry for aa, at 5, wins over the member's at 1, and cc, which it did not
  // know, is added behind it.
  EXPECT_EQ(joiner_roster.members, (std::vector{roster_member("aa", "lab", 5), roster_member("cc", "lab", 2)}));
  EXPECT_EQ(joiner_roster.tombstones.size(), 1u);
}

}  // namespace
}  // namespace kiv::pairing::testing
