/*
 * Checks that a WAN message is read from one line of JSON strictly, and written back as one line
 * with a fixed key order. Reading either gives the complete record or fails, with no partly filled
 * message. The cases compare whole messages, so a value landing in the wrong field is caught.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/json/record.hpp"
#include "kiv/wan/wan_message.hpp"

namespace kiv::wan {
namespace {

// An empty expected means the line must be refused.
struct ReadCase {
  const char* name;
  const char* line;
  std::optional<WanMessage> expected;
};

TEST(WanMessage, ReadsLinesAsTheRecordOrNotAtAll) {
  const WanMessage m{"ling", "orvek", "hi", "a:1"};
  // All four fields must be present as strings, though an empty string is accepted. Unknown keys
  // such as origin are ignored, but an array must have exactly four elements, since a fifth has no
  // field to go to.
  const ReadCase cases[] = {
      {"four keys", R"({"target":"ling","from":"orvek","body":"hi","op_id":"a:1"})", m},
      {"keys in another order", R"({"op_id":"a:1","body":"hi","from":"orvek","target":"ling"})", m},
      {"claimed origin is skipped", R"({"target":"ling","from":"orvek","body":"hi","op_id":"a:1","origin":"evil"})",
       m},
      {"empty op id", R"({"target":"ling","from":"orvek","body":"hi","op_id":""})",
       WanMessage{"ling", "orvek", "hi", ""}},
      {"array of four", R"(["ling","orvek","hi","a:1"])", m},
      {"array of three", R"(["ling","orvek","hi"])", std::nullopt},
      {"array of five", R"(["ling","orvek","hi","a:1","x"])", std::nullopt},
      {"number op id", R"({"target":"ling","from":"orvek","body":"hi","op_id":1})", std::nullopt},
      {"missing from", R"({"target":"ling","body":"hi","op_id":"a:1"})", std::nullopt},
      {"repeated target", R"({"target":"ling","target":"x","from":"orvek","body":"hi","op_id":"a:1"})",
       std::nullopt},
      {"null body", R"({"target":"ling","from":"orvek","body":null,"op_id":"a:1"})", std::nullopt},
      {"not an object", R"("ling")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = kiv::json::from_text<WanMessage>(c.line);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(WanMessage, WritesFourKeysInOrderAndRoundTripsAwkwardText) {
  // Mixes quotes, a backslash, line breaks, a tab and non-ASCII characters, which must all survive
  // the round trip.
  const WanMessage m{"t\u00e9", "a \"quoted\" \\ name", "line one\nline two\r\n\u2014", "op:\t1"};
  const std::string line = kiv::json::to_compact(m);
  // The body's own newlines must be escaped, or one message would spread over several lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.starts_with(R"({"target":)"));
  EXPECT_LT(line.find(R"("target")"), line.find(R"("from")"));
  EXPECT_LT(line.find(R"("from")"), line.find(R"("body")"));
  EXPECT_LT(line.find(R"("body")"), line.find(R"("op_id")"));
  auto back = kiv::json::from_text<WanMessage>(line);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace kiv::wan
