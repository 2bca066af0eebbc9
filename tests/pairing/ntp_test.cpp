/*
 * Points the clock at a fake SNTP server through the KIV_NTP_SERVER environment variable and
 * checks the offset, the request count and the stderr line, then feeds hand-built replies straight
 * to the parser. The variable is process-wide, so each case sets it before its first clock read.
 */
#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "kiv/pairing/ntp.hpp"
#include "pairing/fake_sntp_server.hpp"

namespace kiv::pairing {
namespace {

// Each case reads a clock of its own, with nothing cached.
class Ntp : public ::testing::Test {
 protected:
  // The server is a local of the test body and already gone here, so its address must not stay
  // behind for later tests.
  void TearDown() override { env_set("KIV_NTP_SERVER", "off"); }
  std::shared_ptr<SntpClock> clock_ = SntpClock::make();
};

TEST_F(Ntp, OffMeansTheLocalClockAndNoLine) {
  env_set("KIV_NTP_SERVER", "off");
  ::testing::internal::CaptureStderr();
  uint64_t before = local_unix_secs();
  uint64_t now = clock_->now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, local_unix_secs());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(Ntp, SkewedServerCorrectsTheClockOnceAndIsCached) {
  FakeSntpServer server(120, 48);
  env_set("KIV_NTP_SERVER", server.address());
  ::testing::internal::CaptureStderr();
  // The two clocks are read one after the other, so a second may tick over between them: 120 can
  // come out as 119.
  int64_t diff = static_cast<int64_t>(clock_->now()) - static_cast<int64_t>(local_unix_secs());
  EXPECT_NEAR(diff, 120, 1);
  (void)clock_->now();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(err, "NTP_TOTP_OFFSET: ceremony clock corrected by 120s (system clock skewed; OS clock untouched)\n");
}

TEST_F(Ntp, ShortReplyOrSwitchedOffProbeGivesNoOffset) {
  // The transmit seconds fill bytes 40 to 43, so 43 bytes cut off the last one.
  FakeSntpServer short_reply(120, 43);
  env_set("KIV_NTP_SERVER", short_reply.address());
  EXPECT_EQ(measure_ntp_offset(), std::nullopt);
  EXPECT_EQ(short_reply.requests(), 1);

  FakeSntpServer server(120, 48);
  env_set("KIV_NTP_SERVER", server.address());
  EXPECT_EQ(corrected_now(CeremonyClock::System) <= local_unix_secs(), true);
  EXPECT_EQ(server.requests(), 0);
}

TEST(SntpParse, Table) {
  uint8_t reply[48] = {};
  EXPECT_EQ(sntp_parse(std::span<const uint8_t>(reply, 43)), std::nullopt);
  EXPECT_EQ(sntp_parse(reply), std::nullopt);  // below the NTP era offset
  // Written big-endian below; subtracting the era offset again leaves 5, and 44 bytes are just
  // enough to hold it.
  uint64_t t = kNtpEraOffset + 5;
  reply[40] = static_cast<uint8_t>(t >> 24);
  reply[41] = static_cast<uint8_t>(t >> 16);
  reply[42] = static_cast<uint8_t>(t >> 8);
  reply[43] = static_cast<uint8_t>(t);
  EXPECT_EQ(sntp_parse(std::span<const uint8_t>(reply, 44)), 5u);
}

}  // namespace
}  // namespace kiv::pairing
