// Ill-formed UTF-8 read both ways: one U+FFFD per maximal subpart (the usual rule, as a WHATWG decoder reads
// it), and one per byte, the rule machine GUIDs are read by.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kiv/base/utf8.hpp"

namespace kiv {
namespace {

// Spells U+FFFD as "?" in the expectations so that each replacement can be counted at a glance.
std::string r(std::string_view expected) {
  std::string out;
  for (char c : expected) {
    if (c == '?') out += "\xef\xbf\xbd";
    else out += c;
  }
  return out;
}

TEST(Utf8Lossy, IllFormedInputs) {
  struct Case {
    const char* what;
    std::string_view in;
    std::string per_subpart, per_byte;
  } cases[] = {
      {"empty", "", "", ""},
      {"valid text unchanged", "plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "plain \xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"last code points of each width", "\x7f\xdf\xbf\xed\x9f\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       "\x7f\xdf\xbf\xed\x9f\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", "\x7f\xdf\xbf\xed\x9f\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"three-byte start cut by ASCII", "a\xe1\x80z", r("a?z"), r("a??z")},
      {"three-byte start at the end", "a\xe0\xa0", r("a?"), r("a??")},
      {"four-byte start cut by ASCII", "\xf0\x9f\x98z", r("?z"), r("???z")},
      {"two-byte start at the end", "a\xc3", r("a?"), r("a?")},
      {"lone continuation bytes", "\x80\xbf", r("??"), r("??")},
      {"bytes that start nothing", "\xff\xfe\xf5\xf8", r("????"), r("????")},
      {"overlong two-byte", "\xc0\xaf\xc1\xbf", r("????"), r("????")},
      {"overlong three-byte", "\xe0\x80\xaf", r("???"), r("???")},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", r("????"), r("????")},
      {"surrogate", "\xed\xa0\x80", r("???"), r("???")},
      {"past U+10FFFF", "\xf4\x90\x80\x80", r("????"), r("????")},
      {"five-byte form", "\xf8\x88\x80\x80\x80", r("?????"), r("?????")},
      {"a start cut by another start", "\xe1\x80\xe1\x80\x80", r("?") + "\xe1\x80\x80", r("??") + "\xe1\x80\x80"},
      {"a start cut by a two-byte sequence", "\xf1\x80\xc3\xa9", r("?") + "\xc3\xa9", r("??") + "\xc3\xa9"},
      // The example of the Unicode Standard's section on U+FFFD substitution.
      {"the standard's example", "a\xf1\x80\x80\xe1\x80\xc2" "b\x80" "c\x80\xbf" "d", r("a???b?c??d"),
       r("a??????b?c??d")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.per_subpart) << c.what;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Lossy::per_subpart), c.per_subpart) << c.what;
    EXPECT_EQ(utf8_lossy(c.in, Utf8Lossy::per_byte), c.per_byte) << c.what;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << c.what;
  }
}

}  // namespace
}  // namespace kiv
