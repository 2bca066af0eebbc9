/*
 * Checks how the access list and the recent outbound rows are read from their JSON files, and how
 * lookups on the loaded data answer. Each test writes a file's text to the path the store reads,
 * loads it and compares the result. Loading is all or nothing: a single bad entry or row leaves
 * the result empty.
 */
#include "kiv/store/access.hpp"

#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

class Trust : public testing::TempHomeTest {};

// Zero entries can mean no file, a bad file or a valid empty one, and only the status tells them
// apart. An entry may be an object or a positional array, and nodes may be left out but not null.
// In the sixth case the good entry "a" is dropped because its neighbour has no endpoint.
TEST_F(Trust, AccessFilesLoadWholeOrEmpty) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    size_t entries;
    StoreFileStatus status;
  } cases[] = {
      {{}, 0, StoreFileStatus::Missing},
      {"", 0, StoreFileStatus::Unreadable},
      {"{}", 0, StoreFileStatus::Loaded},
      {R"({"entries":[{"endpoint":"a"}]})", 1, StoreFileStatus::Loaded},
      {R"({"entries":[["a",["n"]]]})", 1, StoreFileStatus::Loaded},
      {R"({"entries":[{"endpoint":"a"},{"nodes":[]}]})", 0, StoreFileStatus::Unreadable},
      {R"({"entries":[{"endpoint":"a","nodes":null}]})", 0, StoreFileStatus::Unreadable},
      {R"({"entries":[{"endpoint":"a","nodes":[1]}]})", 0, StoreFileStatus::Unreadable},
      {R"({"entries":[]} trailing)", 0, StoreFileStatus::Unreadable},
      {"\xef\xbb\xbf{}", 0, StoreFileStatus::Unreadable},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears the previous case's file, so a case without text runs with no file wherever it stands
    // in the table.
    fs::remove(access_path(), ec);
    if (c.text) write_file(access_path(), *c.text);
    auto [store, status] = AccessStore::load_status();
    EXPECT_EQ(store.entries.size(), c.entries) << c.text.value_or("<missing>");
    EXPECT_EQ(status, c.status) << c.text.value_or("<missing>");
    // The plain loader must agree with load_status, also when that gives an empty store.
    EXPECT_EQ(AccessStore::load(), store);
  }
}

// Entries for the same endpoint are not merged: "a" yields n1 and never n2. Lookup is
// case-sensitive.
TEST_F(Trust, FindTakesTheFirstEntry) {
  write_file(access_path(), R"({"entries":[{"endpoint":"a","nodes":["n1"]},{"endpoint":"a","nodes":["n2"]},)"
                            R"({"endpoint":"b","users":["u"]}]})");
  auto store = AccessStore::load();
  ASSERT_TRUE(store.find("a").has_value());
  EXPECT_EQ(store.find("a")->nodes, std::vector<std::string>{"n1"});
  EXPECT_TRUE(store.find("b")->nodes.empty());
  EXPECT_FALSE(store.find("A").has_value());
}

TEST_F(Trust, RecentOutboundRowsAndTheReplyWindow) {
  const uint64_t now = 10'000'000;
  // Doubled braces are literal ones to fmt. With a window of 900000, the first row is exactly that
  // old and the second one millisecond older.
  write_file(recent_outbound_path(),
             fmt::format(R"({{"rows":[{{"endpoint":"e","node":"n","ts_ms":{}}},["e","m",{}],)"
                         R"({{"endpoint":"f","node":"late","ts_ms":{}}}]}})",
                         now - 900000, now - 900001, now + 5000));
  auto rows = RecentOutbound::load();
  ASSERT_EQ(rows.rows.size(), 3u);
  struct Case {
    const char *endpoint, *node;
    bool recent;
  } cases[] = {
      {"e", "n", true},    // age equal to the window
      {"e", "m", false},   // one past it
      {"f", "late", true}, // in the future
      {"e", "late", false},
      {"f", "n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rows.has_recent(c.endpoint, c.node, now, 900000), c.recent) << c.node;

  // A timestamp must be a non-negative integer; a negative, fractional or quoted one empties the
  // result.
  for (const char* ts : {"-1", "1.5", "\"5\""}) {
    write_file(recent_outbound_path(), fmt::format(R"({{"rows":[{{"endpoint":"e","node":"n","ts_ms":{}}}]}})", ts));
    EXPECT_TRUE(RecentOutbound::load().rows.empty()) << ts;
  }
  write_file(recent_outbound_path(), R"({"rows":[["e","n"]]})");
  EXPECT_TRUE(RecentOutbound::load().rows.empty());
}

}  // namespace
}  // namespace kiv::store
