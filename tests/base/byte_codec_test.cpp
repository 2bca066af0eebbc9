/*
 * Checks the byte codec in both directions, then its refusals, frame lengths and the duration
 * helpers. Values are written to a vector and read back in the same order, because nothing in the
 * bytes names their type. A failed read yields no value and leaves its reason in fault(), so the
 * tables check both. Once a fault is set, later reads on that reader fail as well.
 */
#include <gtest/gtest.h>

#include "kiv/base/byte_codec.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/base/hex.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// value() throws on malformed hex, so a typing error in a test's literal fails the test instead of
// passing as empty input.
std::vector<uint8_t> unhex(std::string_view text) { return hex_decode(text).value(); }

TEST(ByteCodec, WritesBigEndianAndReadsBack) {
  std::vector<uint8_t> out;
  put_u8(out, 0xab);
  put_u32(out, 0x01020304);
  put_u64(out, 0x0102030405060708);
  append_field(out, "h\xc3\xa9");
  append_field(out, std::span<const uint8_t>{});
  append_field(out, unhex("ff00"));
  put_raw(out, "xy");
  // Integers put the high byte first. A field is a four-byte length and then its bytes, so the
  // two-character text has length 3; put_raw adds no length.
  EXPECT_EQ(hex_encode(out), "ab" "01020304" "0102030405060708" "00000003" "68c3a9" "00000000" "00000002" "ff00" "7879");

  ByteReader r(out);
  EXPECT_EQ(r.u8(), 0xab);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.text(), "h\xc3\xa9");
  // A zero-length field is a value with no bytes, not a failed read.
  EXPECT_EQ(r.field()->size(), 0u);
  EXPECT_EQ(hex_encode(*r.field()), "ff00");
  // Only the two raw bytes are left; with no length in front, the caller has to know how many to
  // ask for.
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(hex_encode(*r.raw(2)), "7879");
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.fault(), ReadFault::None);

  EXPECT_EQ(hex_encode(u32_bytes(65536)), "00010000");
  EXPECT_EQ(u32_of(u32_bytes(0xdeadbeef)), 0xdeadbeefu);
  // The temporary vector lives until the whole expression ends, long enough for the read; the
  // span's fixed extent requires exactly four bytes.
  EXPECT_EQ(u32_of(std::span<const uint8_t, 4>(unhex("ffffffff"))), 0xffffffffu);
}

enum class Take { U8, U32, U64, Field, Text };

// Reports only whether the read gave a value, which lets one table cover reads of different result
// types.
bool take(ByteReader& r, Take t) {
  switch (t) {
    case Take::U8: return r.u8().has_value();
    case Take::U32: return r.u32().has_value();
    case Take::U64: return r.u64().has_value();
    case Take::Field: return r.field().has_value();
    case Take::Text: return r.text().has_value();
  }
  return false;
}

TEST(ByteCodec, RefusesTruncatedInputAndOverLongFields) {
  // No 32-bit length exceeds this, so such a row tests truncation alone.
  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  struct Case {
    const char* what;
    std::string_view hex;
    size_t max_field;
    Take take;
    ReadFault fault;
  } cases[] = {
      {"u8 of nothing", "", kAny, Take::U8, ReadFault::Truncated},
      {"u32 of three bytes", "010203", kAny, Take::U32, ReadFault::Truncated},
      {"u64 of seven bytes", "01020304050607", kAny, Take::U64, ReadFault::Truncated},
      {"field without its whole length", "000001", kAny, Take::Field, ReadFault::Truncated},
      {"field length past the end", "000000036162", kAny, Take::Field, ReadFault::Truncated},
      {"field of 2^32-1 over nothing", "ffffffff", kAny, Take::Field, ReadFault::Truncated},
      {"field at the limit", "000000026162", 2, Take::Field, ReadFault::None},
      {"field over the limit, with its bytes there", "00000003616263", 2, Take::Field, ReadFault::TooLong},
      {"field of 2^32-1 over the frame limit", "ffffffff", kMaxFrameBody, Take::Field, ReadFault::TooLong},
      {"field at the frame limit over a short body", "000100000000", kMaxFrameBody, Take::Field,
       ReadFault::Truncated},
      {"empty text", "00000000", kAny, Take::Text, ReadFault::None},
      {"text with a stray byte", "00000001ff", kAny, Take::Text, ReadFault::NotUtf8},
      {"text cut inside a sequence", "00000002e282", kAny, Take::Text, ReadFault::NotUtf8},
      {"text over the limit", "00000003616263", 2, Take::Text, ReadFault::TooLong},
  };
  // The limit is judged before the bytes at hand: ffffffff is Truncated with no limit but TooLong
  // under the frame limit. In 000100000000 the length is 65536, exactly the frame limit, so it
  // passes that check and then fails because only two bytes follow.
  for (const auto& c : cases) {
    const auto input = unhex(c.hex);
    ByteReader r(input, c.max_field);
    EXPECT_EQ(take(r, c.take), c.fault == ReadFault::None) << c.what;
    EXPECT_EQ(r.fault(), c.fault) << c.what;
  }
}

TEST(ByteCodec, TheFirstRefusalSticks) {
  // After a bad text the next byte would read; it does not, and the fault stays the first.
  const auto input = unhex("00000001ff" "01");
  ByteReader r(input);
  EXPECT_FALSE(r.text());
  EXPECT_FALSE(r.u8());
  // refuse() would record BadValue, but NotUtf8 is already there and stays.
  r.refuse();
  EXPECT_EQ(r.fault(), ReadFault::NotUtf8);

  ByteReader caller_refused(input);
  // On a reader without a fault, refuse() sets BadValue and stops a read that the four bytes
  // 00000001 would have satisfied.
  caller_refused.refuse();
  EXPECT_FALSE(caller_refused.u32());
  EXPECT_EQ(caller_refused.fault(), ReadFault::BadValue);
}

// A body of 0 is refused and the maximum itself is accepted: 65536 passes and 65537 does not, just
// as 10 passes and 11 fails under a limit of 10.
TEST(ByteCodec, FrameBodyLengths) {
  struct Case {
    uint32_t len;
    size_t max;
    bool ok;
  } cases[] = {{0, kMaxFrameBody, false}, {1, kMaxFrameBody, true},      {65536, kMaxFrameBody, true},
               {65537, kMaxFrameBody, false}, {0xffffffff, kMaxFrameBody, false}, {10, 10, true},
               {11, 10, false}};
  for (const auto& c : cases) EXPECT_EQ(frame_body_len_ok(c.len, c.max), c.ok) << c.len << " of " << c.max;
}

// Decimal drops trailing zeros, so 1250 ms becomes 1.25s, and stays in milliseconds below one
// second. WholeUnit uses seconds only when they divide evenly, so 1500 ms stays 1500ms. Zero is
// 0ms in the first style and 0s in the second.
TEST(Duration, TextsInBothStyles) {
  struct Case {
    std::chrono::milliseconds d;
    DurationStyle style;
    const char* text;
  } cases[] = {
      {10000ms, DurationStyle::Decimal, "10s"},   {1500ms, DurationStyle::Decimal, "1.5s"},
      {1250ms, DurationStyle::Decimal, "1.25s"},  {1001ms, DurationStyle::Decimal, "1.001s"},
      {250ms, DurationStyle::Decimal, "250ms"},   {0ms, DurationStyle::Decimal, "0ms"},
      {10000ms, DurationStyle::WholeUnit, "10s"}, {1500ms, DurationStyle::WholeUnit, "1500ms"},
      {200ms, DurationStyle::WholeUnit, "200ms"}, {0ms, DurationStyle::WholeUnit, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d, c.style), c.text) << c.d.count();
  // Rounds down: 59999 ms is still 59 seconds.
  EXPECT_EQ(whole_seconds(59999ms), 59u);
  EXPECT_EQ(whole_seconds(60000ms), 60u);
  // A start one hour ahead gives 0, not a negative span wrapped to a huge unsigned number.
  EXPECT_EQ(micros_since(std::chrono::steady_clock::now() + 1h), 0u);
}

}  // namespace
}  // namespace kiv
