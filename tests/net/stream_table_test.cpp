// The finished streams a stream table keeps, by party: past the bound the oldest without a subscriber of the
// party holding the most goes, open streams and subscribed ones stay, and an id that went says why.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "frame_sink.hpp"

#include "kiv/net/stream_table.hpp"

namespace kiv::net {
namespace {

struct RetentionCase {
  std::string_view name;
  size_t kept;
  // Streams inserted first that never finish, one a letter, the letter their party.
  std::string_view open;
  // Then streams that finish in this order, one a letter, the letter their party; upper case: subscribed to
  // by a client still reading it (the party is the lower case letter).
  std::string_view finishing;
  std::vector<uint64_t> kept_ids;  // ids from 1, in the order of `open` then `finishing`
};

const RetentionCase kRetentionCases[] = {
    {"within the bound every stream stays", 3, "", "abc", {1, 2, 3}},
    {"one party past the bound gives its own oldest", 3, "", "aaaa", {2, 3, 4}},
    {"the party holding the most gives, not the one finishing", 4, "", "abbbba", {1, 4, 5, 6}},
    {"a party flooding costs the others none", 4, "", "abcccccc", {1, 2, 7, 8}},
    {"a subscribed stream stays, its party's next oldest goes", 3, "", "Aaaa", {1, 3, 4}},
    {"the most's are all subscribed: the next party gives, here the one finishing", 3, "", "BBBa", {1, 2, 3}},
    {"all subscribed: the table keeps more than the bound", 2, "", "AAB", {1, 2, 3}},
    {"an open stream is never a finished one to drop", 2, "a", "aaa", {1, 3, 4}},
};

std::string table_party(char c) {
  return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
}
bool subscribed_first(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }

TEST(StreamTable, FinishedStreamsAreKeptByParty) {
  for (const auto& c : kRetentionCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FrameSink>> subscribers;  // outlive the table, whose logs write to them
    StreamTable table(c.kept);
    auto insert = [&](char party) {
      const uint64_t id = table.take_id();
      table.insert(id, NetStream{table_party(party), std::make_shared<StreamLog>(id), 1, nullptr, false});
      return id;
    };
    for (char party : c.open) insert(party);
    for (char party : c.finishing) {
      const uint64_t id = insert(party);
      if (subscribed_first(party)) {
        subscribers.push_back(std::make_unique<FrameSink>());
        ASSERT_TRUE(table.attach(id, subscribers.back()->writer, 0));
      }
      // A subscriber still reading: its log's end is not written yet (one given its end keeps nothing).
      if (!subscribed_first(party)) table.log(id)->finish();
      table.finished(id);
    }

    std::vector<uint64_t> listed;
    for (const auto& s : table.list()) listed.push_back(s.stream_id);
    std::ranges::sort(listed);
    EXPECT_EQ(listed, c.kept_ids);
    const uint64_t handed_out = c.open.size() + c.finishing.size();
    for (uint64_t id = 1; id <= handed_out; ++id) {
      if (std::ranges::find(c.kept_ids, id) != c.kept_ids.end()) continue;
      SCOPED_TRACE(id);
      EXPECT_EQ(table.log(id), nullptr);
      FrameSink late;
      auto refused = table.attach(id, late.writer, 0);
      EXPECT_FALSE(refused);
      if (refused) continue;
      EXPECT_EQ(refused.error().kind, IoKind::NotFound);
      EXPECT_EQ(refused.error().message, dropped_stream_text(id, c.kept));
    }
    for (uint64_t never : {uint64_t{0}, handed_out + 1})
      EXPECT_EQ(table.missing_stream(never).message, fmt::format("no such stream {}", never));
  }
}

}  // namespace
}  // namespace kiv::net
