/*
 * Checks the base helpers for hex, UTF-8, environment values, guarded calls, diagnostics and
 * system errors, mostly by tables of accepted and refused input.
 */
#include <gtest/gtest.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/env.hpp"
#include "kiv/base/hex.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/io_error.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  std::vector<uint8_t> bytes{0x00, 0x9d, 0xff, 0x10};
  EXPECT_EQ(hex_encode(bytes), "009dff10");
  // Upper-case digits decode too, although hex_encode writes lower case.
  EXPECT_EQ(hex_decode("009DFF10"), bytes);
  // An odd digit count, a letter past f and a space are each refused.
  for (const char* bad : {"0", "0g", "zz", "0 "}) EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  EXPECT_EQ(hex_decode("")->size(), 0u);
}

// Of the refused sequences, c0 af would decode to a slash, ed a0 80 to U+D800 and f4 90 80 80 to
// U+110000.
TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x80\x94", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x80", false},          // truncated
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// The result counts bytes, not characters: the two-byte character before the truncated one gives
// 2.
TEST(Utf8, ValidPrefixEndsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string text;
    size_t prefix;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"ab\xff", 2},
      {"DONE 0 1\n\xff\xfe\n", 9},
      {"\xc3\xa9\xe2\x80", 2},  // truncated after a whole character
      {"x\xed\xa0\x80y", 1},    // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_valid_prefix(c.text), c.prefix) << c.text;
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  // The ideographic space and the no-break space take several bytes each and are removed whole;
  // the space between x and y stays.
  EXPECT_EQ(trim_unicode(" \t\u3000x y\u00a0\n"), "x y");
  EXPECT_EQ(trim_unicode("\u2003\u2028"), "");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(trim_unicode("\u200bx"), "\u200bx");
}

// One plus sign is accepted, surrounding spaces are not. 2^64-1 is the largest value, and one more
// is refused rather than wrapped to 0.
TEST(Env, NumbersAndUnicode) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {{"42", 42}, {"+7", 7}, {" 7", std::nullopt}, {"7 ", std::nullopt}, {"", std::nullopt},
               {"-1", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_env_u64(c.text), c.value) << c.text;
  // A lone 0xff is not UTF-8: the raw getter still sees the variable, while env_get returns no
  // value.
  env_set("KIV_TEST_BASE_ENV", "\xff");
  EXPECT_TRUE(env_get_os("KIV_TEST_BASE_ENV").has_value());
  EXPECT_FALSE(env_get("KIV_TEST_BASE_ENV").has_value());
  env_set("KIV_TEST_BASE_ENV", "");
  EXPECT_FALSE(env_get_nonempty("KIV_TEST_BASE_ENV").has_value());
  env_unset("KIV_TEST_BASE_ENV");
}

// Reaching the line after run_guarded shows that the broken invariant ended the lambda and not the
// caller; its text must still show up on stderr.
TEST(Invariant, GuardStopsOnlyTheBody) {
  bool after = false;
  testing::internal::CaptureStderr();
  run_guarded("test", [] { broken_invariant("effect journal lock poisoned"); });
  after = true;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(after);
  EXPECT_NE(err.find("effect journal lock poisoned"), std::string::npos);
}

TEST(Diag, EscapesControlCharactersAndShortensIds) {
  // The backslash is doubled, so an escape in the output cannot be confused with the same
  // characters in the input.
  EXPECT_EQ(escape_control("a\nb\x1b\\"), "a\\x0ab\\x1b\\\\");
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567\u2026");
}

TEST(IoError, FromErrnoKeepsKindAndCode) {
  IoError e = IoError::from_errno(ENOENT, "open x");
  EXPECT_EQ(e.kind, IoKind::NotFound);
  EXPECT_EQ(e.os_code, ENOENT);
  // rfind from position 0 matches only at the start; the system's own error text after the prefix
  // is left unchecked.
  EXPECT_EQ(e.message.rfind("open x: ", 0), 0u);
  EXPECT_EQ(io_kind_text(IoKind::InvalidData), "invalid data");
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {
// The lead byte e2 announces three bytes and f0 four, but fewer follow. The broken bytes are kept,
// and a limit of 8 on a one-byte string returns that byte.
TEST(Utf8, TrimNeverReadsPastIllFormedInput) {
  EXPECT_EQ(trim_unicode(" \xe2\x80"), "\xe2\x80");
  EXPECT_EQ(trim_unicode("\xf0 "), "\xf0");
  EXPECT_EQ(utf8_prefix("\xe2", 8), "\xe2");
}
}  // namespace
}  // namespace kiv
