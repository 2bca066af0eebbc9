/*
 * Checks the short-lived codes and rendezvous tokens that pairing derives from a count of
 * 30-second steps. A Unix time becomes a step; the seed and the step give a six-digit code, while
 * the subnet name and the step give a token. Published vectors pin the codes and fixed digests pin
 * the tokens. The window tests cover one step to either side, including both ends of the 64-bit
 * range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "kiv/crypto/bytes.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::pairing {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::array<uint8_t, TOTP_SEED_LEN> rfc_key() {
  std::array<uint8_t, TOTP_SEED_LEN> key{};
  std::string text = "12345678901234567890";
  // The key is the text's ASCII bytes. The copy is not bounded by the array, so the text must not
  // be longer than TOTP_SEED_LEN.
  std::copy(text.begin(), text.end(), key.begin());
  return key;
}

TEST(Totp, Rfc4226HotpVectors) {
  const uint32_t want[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(hotp(rfc_key(), counter, 6), want[counter]) << "counter " << counter;
  }
}

// RFC 6238 appendix B, SHA-1 rows: the six-digit code is the last six digits of the eight-digit one.
TEST(Totp, Rfc6238Sha1Vectors) {
  struct Case {
    uint64_t time;
    uint32_t eight;
    // Kept as text because a code keeps its leading zeros: 7081804 stands for 07081804, whose last
    // six digits are "081804".
    const char* six;
  };
  const Case cases[] = {
      {59, 94287082, "287082"},           {1111111109, 7081804, "081804"},   {1111111111, 14050471, "050471"},
      {1234567890, 89005924, "005924"},   {2000000000, 69279037, "279037"}, {20000000000, 65353130, "353130"},
  };
  for (const Case& c : cases) {
    // Time 59 falls in step 1, so its code 287082 is also the entry for counter 1 in the HOTP
    // table above.
    uint64_t step = totp_step(c.time);
    EXPECT_EQ(hotp(rfc_key(), step, 8), c.eight) << c.time;
    std::string code = pairing_code_for_step(rfc_key(), step);
    EXPECT_EQ(code, c.six) << c.time;
    EXPECT_EQ(code.size(), 6u);
  }
}

TEST(Totp, StepsAndWindowEdges) {
  EXPECT_EQ(totp_step(0), 0u);
  EXPECT_EQ(totp_step(29), 0u);
  EXPECT_EQ(totp_step(30), 1u);
  EXPECT_EQ(totp_step(kMax), kMax / 30);
  struct Case {
    uint64_t a, b;
    bool within;
  };
  // Steps match when they differ by at most one, in either order. The pairs of 0 and kMax guard
  // against wrapping: in unsigned arithmetic 0 - kMax is 1, which would look like a neighbour.
  const Case cases[] = {
      {0, 0, true},           {5, 6, true},           {6, 5, true},          {5, 7, false},
      {7, 5, false},          {0, kMax, false},       {kMax, 0, false},      {kMax, kMax, true},
      {kMax, kMax - 1, true}, {kMax - 1, kMax, true}, {kMax, kMax - 2, false}, {0, 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(within_step_window(c.a, c.b), c.within) << c.a << " " << c.b;
}

// Pinned with Python's hashlib (tests/pairing/fixtures/spake2_kat.py), so the label and the input layout
// cannot change unnoticed.
TEST(Totp, RendezvousTokensArePinned) {
  EXPECT_EQ(proto::bytes_to_hex(rendezvous_token("lab", 58944424)),
            "0c1ca19c10d34df1a5b1c9d0f9074404545a6ee8822743d5c83f0c1507c4f210");
  EXPECT_EQ(proto::bytes_to_hex(rendezvous_token("", 0)), "8f4fc0bc716d11b37e1a4a5113c6368b656a35fac51f57b06194572ea1a0a579");
}

TEST(Totp, RendezvousWindowAndDistinctTokens) {
  auto w0 = rendezvous_window("lab", 0);
  // Step 0 has no predecessor, so the previous slot repeats step 0 instead of wrapping to the
  // largest step.
  EXPECT_EQ(w0[0], w0[1]);
  EXPECT_EQ(w0[1], rendezvous_token("lab", 0));
  EXPECT_EQ(w0[2], rendezvous_token("lab", 1));
  auto w = rendezvous_window("lab", 100);
  EXPECT_EQ(w[0], rendezvous_token("lab", 99));
  EXPECT_EQ(w[1], rendezvous_token("lab", 100));
  EXPECT_EQ(w[2], rendezvous_token("lab", 101));
  // The name and the step both count, and a name that is a prefix of another gives another token.
  std::set<RendezvousToken> seen = {rendezvous_token("lab", 100), rendezvous_token("lab", 101),
                                    rendezvous_token("lac", 100), rendezvous_token("la", 100),
                                    rendezvous_token("", 100)};
  // The set drops equal tokens, so a size of 5 means no two of them collide.
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace kiv::pairing
