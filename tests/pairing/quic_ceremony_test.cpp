// Both ceremonies over a real QUIC stream between two loopback endpoints, each bound under its node's key.
#include "quic_ceremony_fixture.hpp"

namespace kiv::pairing::testing {
namespace {

TEST_F(QuicCeremonyTest, CeremonyOverAQuicStream) {
  quic::Endpoint joiner_ep = bind(8);
  quic::Endpoint member_ep = bind(7);
  // The keys the transport authenticates must be the ones the ceremony's identities use, so a
  // wrong seed stops the test here and not as a puzzling pairing error later.
  ASSERT_EQ(joiner_ep.id().bytes, joiner.identity().to_bytes());
  ASSERT_EQ(member_ep.id().bytes, member.identity().to_bytes());
  const std::string confirm = "key confirmation failed \u2014 pairing aborted";
  struct Case {
    const char* what;
    std::string code;
    std::optional<std::string> error;  // of both ends; none: success
  };
  // Both cases run at kNow. The wrong code belongs to the next step, so it differs from the one
  // the member derives, and the mismatch surfaces only at key confirmation.
  const Case cases[] = {
      {"right code", code_for(kStep), std::nullopt},
      {"wrong code", code_for(kStep + 1), confirm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the fixture's state. Without this reset, the lab record stored by the first
    // case would break the second one's check that nothing was stored, and limiter entries would
    // carry over.
    joiner_subnets = {};
    joiner_roster = {};
    limiter = {};
    auto [ir, rr] = run<std::pair<InitiatorResult, ResponderResult>>(
        [&, this]() -> Task<std::pair<InitiatorResult, ResponderResult>> {
          auto link = co_await connect_loopback(joiner_ep, member_ep, std::string(kPairAlpn));
          if (!link) co_return std::pair<InitiatorResult, ResponderResult>{};
          // Both connection handles live until both ends are done.
          auto a = quic_pairing_conn(link->first);
          auto b = quic_pairing_conn(link->second);
          co_return co_await both(*a, *b, "lab", c.code, kNow, 0, std::nullopt);
        });
    if (!c.error) {
      ASSERT_TRUE(ir.has_value()) << ir.error().to_string();
      ASSERT_TRUE(rr.has_value()) << rr.error().to_string();
      EXPECT_EQ(rr->joiner_hex, joiner.identity().to_hex());
      auto rec = joiner_subnets.find("lab");
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->seed_bytes(), lab_seed());
      // Vector equality also checks the order, so the members must arrive as aa, then cc.
      EXPECT_EQ(joiner_roster.members, (std::vector{roster_member("aa", "lab", 1), roster_member("cc", "lab", 2)}));
      EXPECT_FALSE(failure_counted("lab"));
    } else {
      ASSERT_FALSE(ir.has_value());
      ASSERT_FALSE(rr.has_value());
      EXPECT_EQ(ir.error().to_string(), *c.error);
      EXPECT_EQ(rr.error().to_string(), *c.error);
      // A failed confirmation must leave no subnet on the joiner, while the member still counts
      // the attempt against lab.
      EXPECT_TRUE(joiner_subnets.subnets.empty());
      EXPECT_TRUE(failure_counted("lab"));
    }
  }
}

}  // namespace
}  // namespace kiv::pairing::testing
