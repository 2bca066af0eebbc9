// A broker whose stderr is a pipe nobody reads: its diagnostic lines, one for every output chunk, are left
// unwritten rather than waited on, so a session's output still reaches its controller whole and other
// clients are still served.
#include "broker/test_client.hpp"
#include "support/undrained_stderr.hpp"

namespace kiv::broker::testing {
namespace {

class UndrainedStderrTest : public BrokerFixture {};

TEST_F(UndrainedStderrTest, ASessionsOutputAndOtherClientsGoOnWhileStderrTakesNothing) {
  testing_support::UndrainedStderr err;
  auto c = client();
  auto other = client();
  // 8 MB in lines of 100 bytes, with a mark at 4 MB, past where a pipe's worth of trace lines is written.
  const std::string lines = "yes $(printf '%099d' 0) | head -c";
  const uint64_t sid = spawn(*c, spawn_payload("stty raw -echo; " + lines + " 4000000; echo HALF-WAY; " + lines +
                                               " 4000000; echo END-OF-OUTPUT"));
  ASSERT_NE(sid, 0u);
  ASSERT_TRUE(c->output_until(sid, "HALF-WAY", 60s)) << "output stopped at byte " << c->text().size();
  const auto asked = Clock::now();
  const Value listed = sessions(*other);
  RecordProperty("sessions_answered_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
  EXPECT_EQ(listed.size(), 1u) << "\"sessions\" from another client went unanswered";
  ASSERT_TRUE(c->output_until(sid, "END-OF-OUTPUT", 60s)) << "output stopped at byte " << c->text().size();
  EXPECT_FALSE(c->gaps);
  EXPECT_GE(c->text().size(), 8000000u);
}

}  // namespace
}  // namespace kiv::broker::testing
