/*
 * Checks newline-delimited JSON framing: to_line writes a record as one compact line, and
 * NdjsonReader turns chunks of any size back into records. The reader carries an unfinished line
 * over from one push_chunk to the next, so the order of the pushes within a test matters.
 */
#include <gtest/gtest.h>

#include "kiv/net/ndjson.hpp"

namespace kiv::net {
namespace {

struct Msg {
  std::string target, from, body, op_id;
  static constexpr auto json_record = json::record<Msg>("Msg", json::field("target", &Msg::target),
                                                        json::field("from", &Msg::from), json::field("body", &Msg::body),
                                                        json::field("op_id", &Msg::op_id));
  bool operator==(const Msg&) const = default;
};

const Msg kA{"t", "f", "line one\nline two", "a:1"};
const Msg kB{"t", "f", "b", "a:2"};

TEST(Ndjson, LineIsCompactWithEscapedBreaks) {
  EXPECT_EQ(to_line(kA), "{\"target\":\"t\",\"from\":\"f\",\"body\":\"line one\\nline two\",\"op_id\":\"a:1\"}\n");
}

TEST(Ndjson, RecordSplitAtEveryByte) {
  std::string line = to_line(kA);
  // Both ends are included: at cut 0 the first chunk is empty, at line.size() the second is, and
  // only there does the first push already return the record.
  for (size_t cut = 0; cut <= line.size(); ++cut) {
    NdjsonReader<Msg> r;
    auto first = r.push_chunk(std::string_view(line).substr(0, cut));
    auto second = r.push_chunk(std::string_view(line).substr(cut));
    std::vector<Msg> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(all, std::vector<Msg>{kA}) << cut;
    EXPECT_EQ(first.empty(), cut < line.size());
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Ndjson, BadLinesAreDroppedOneByOne) {
  NdjsonReader<Msg> r;
  // The blank line, the non-JSON line and the record without op_id yield nothing. The unknown
  // "origin" key and the CRLF ending are tolerated, giving kB, and the open tail waits for the
  // next push.
  std::string chunk = "\n" "not json\n" R"({"target":"t","from":"f","body":"b"})" "\n" +
                      std::string(R"({"target":"t","from":"f","body":"b","op_id":"a:2","origin":"x"})") + "\r\n" +
                      to_line(kA) + R"({"target":)";
  EXPECT_EQ(r.push_chunk(chunk), (std::vector<Msg>{kB, kA}));
  EXPECT_EQ(r.push_chunk(std::string_view(R"("t","from":"f","body":"b","op_id":"a:2"})" "\n")), std::vector<Msg>{kB});
}

TEST(Ndjson, OverlongPartialLineIsDroppedAndReadingResumes) {
  NdjsonReader<Msg> r;
  std::string filler(1024 * 1024, 'x');
  // One push more than the quotient, so the total passes kNdjsonMaxLine even when it is an exact
  // multiple of 1 MiB.
  for (size_t i = 0; i <= kNdjsonMaxLine / filler.size(); ++i) EXPECT_TRUE(r.push_chunk(filler).empty());
  EXPECT_LE(r.buffered(), kNdjsonMaxLine);
  EXPECT_TRUE(r.push_chunk(std::string_view("tail of the long line\n")).empty());
  EXPECT_EQ(r.push_chunk(to_line(kB)), std::vector<Msg>{kB});
}

}  // namespace
}  // namespace kiv::net
