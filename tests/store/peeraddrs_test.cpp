/*
 * Tests two JSON stores: the peer addresses, kept by id under addrs, and the set of detached
 * subnets. Cases write a file by hand, load it or record an address, and compare what comes out.
 * The recording tests also check whether the file was touched, since recording a value that is
 * already there must leave it alone.
 */
#include "kiv/store/peeraddrs.hpp"

#include <sys/stat.h>

#include "kiv/store/attachment.hpp"
#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using kiv::json::Value;

class PeerAddrs : public testing::TempHomeTest {};

Value parse(std::string_view text) { return *kiv::json::parse(text); }

// Tells whether a file was rewritten even when its bytes came out the same: replacing it gives
// another inode, and writing in place moves the modification time.
struct FileStamp {
  ino_t inode;
  timespec mtime;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}

TEST_F(PeerAddrs, RecordCreatesRewritesOnlyOnChangeAndSortsKeys) {
  const fs::path path = peer_addrs_path();
  ASSERT_TRUE(record_peer_addr(path, "b1", parse(R"({"id":"b1","addrs":[1,2]})")));
  // Indented by two spaces, with no line end, and id still ahead of addrs: keys inside a recorded
  // value keep the order they were given in, while the ids themselves are sorted, as checked
  // below.
  EXPECT_EQ(read_file(path), "{\n  \"addrs\": {\n    \"b1\": {\n      \"id\": \"b1\",\n      \"addrs\": [\n"
                             "        1,\n        2\n      ]\n    }\n  }\n}");
  auto before = stamp(path);
  ASSERT_TRUE(record_peer_addr(path, "b1", parse(R"({"addrs":[1,2],"id":"b1"})")));  // same value, other order
  EXPECT_EQ(stamp(path), before);
  ASSERT_TRUE(record_peer_addr(path, "b1", parse(R"({"id":"b1","addrs":[2,1]})")));  // arrays keep their order
  EXPECT_NE(stamp(path), before);
  ASSERT_TRUE(record_peer_addr(path, "a", parse("1")));
  ASSERT_TRUE(record_peer_addr(path, "B", parse("2")));
  ASSERT_TRUE(record_peer_addr(path, "0", parse("3")));
  auto store = PeerAddrStore::load_from(path);
  std::vector<std::string> keys;
  for (const auto& [k, v] : store.addrs) keys.push_back(k);
  // Ids sort by byte value, so digits come before capitals and capitals before small letters.
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "B", "a", "b1"}));
  EXPECT_LT(read_file(path).find("\"0\""), read_file(path).find("\"B\""));
}

TEST_F(PeerAddrs, ASameValueHasTheSameTypeAndContent) {
  struct Case {
    const char* stored;  // as written in the file
    Value given;
    bool rewrites;
  };
  // Key order in an object does not count, but the kind of a number does: 1 and 1.0 differ, while
  // 1e2 and 100.0 are both floating point and equal. The sign of zero counts as well, so -0.0
  // replaces 0.0.
  const Case cases[] = {
      {R"({"p":1})", parse(R"({"p":1.0})"), true},
      {R"({"p":1.0})", parse(R"({"p":1})"), true},
      {"100", parse("1e2"), true},
      {"1e2", parse("100.0"), false},
      {"0.0", parse("-0.0"), true},
      {"1", Value(1), false},  // built as a signed integer: written alike, the same value
      {"-1", Value(-1), false},
      {"1", parse(R"("1")"), true},
      {"1", parse("true"), true},
      {"null", parse("null"), false},
      {"[1,2.5]", parse("[1,2.5]"), false},
      {"[1,2.5]", parse("[1.0,2.5]"), true},
      {R"({"a":1,"b":{"c":[1]}})", parse(R"({"b":{"c":[1]},"a":1})"), false},
      {R"({"a":1,"b":{"c":[1]}})", parse(R"({"b":{"c":[1.0]},"a":1})"), true},
      {R"({"a":1})", parse(R"({"a":1,"b":null})"), true},
  };
  const fs::path path = peer_addrs_path();
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for single ones. The result is more compact than the layout
    // the store writes, so a rewrite alters the bytes whatever the value.
    write_file(path, fmt::format(R"({{"addrs":{{"n":{}}}}})", c.stored));
    const auto before = read_file(path);
    ASSERT_TRUE(record_peer_addr(path, "n", c.given)) << c.stored;
    EXPECT_EQ(read_file(path) != before, c.rewrites) << c.stored << " then " << c.given.dump();
    if (c.rewrites) {
      EXPECT_TRUE(same_json_value(PeerAddrStore::load_from(path).addrs.at("n"), c.given)) << c.stored;
    }
  }
}

TEST_F(PeerAddrs, NullMapAndRepeatedIds) {
  const fs::path path = peer_addrs_path();
  write_file(path, R"({"addrs":null})");
  EXPECT_TRUE(PeerAddrStore::load_from(path).addrs.empty());
  ASSERT_TRUE(record_peer_addr(path, "n", parse("1")));
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.size(), 1u);

  // A repeated key is not an error; the last one wins at both levels, so n ends as the object and
  // its x as 2.
  write_file(path, R"({"addrs":{"n":1,"n":{"x":1,"x":2}}})");
  auto store = PeerAddrStore::load_from(path);
  ASSERT_EQ(store.addrs.size(), 1u);
  EXPECT_EQ(store.addrs.at("n"), parse(R"({"x":2})"));
  write_file(path, R"({"addrs":{},"addrs":{}})");
  EXPECT_TRUE(PeerAddrStore::load_from(path).addrs.empty());
  // The top level may also be an array that holds the fields by position: its first element is
  // taken as addrs.
  write_file(path, R"([{"n":1}])");
  EXPECT_EQ(PeerAddrStore::load_from(path).addrs.size(), 1u);
}

class Attachment : public testing::TempHomeTest {};

std::vector<SubnetRecord> subnets(std::initializer_list<const char*> names) {
  std::vector<SubnetRecord> out;
  for (const char* n : names) out.push_back(SubnetRecord{n, "", 0, {}, {}, "0", false});
  return out;
}

// A file that is not in the expected form detaches nothing: one number in the list is enough for
// lab to stay attached, though lab is named beside it. Names match by exact case, and a name given
// twice counts once.
TEST_F(Attachment, DetachedSetFromTheFile) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, {"home", "lab", "work"}},
      {R"({"detached":["lab","lab"]})", {"home", "work"}},
      {R"({"detached":["Lab"]})", {"home", "lab", "work"}},
      {R"({"detached":"lab"})", {"home", "lab", "work"}},
      {R"({"detached":["lab",1]})", {"home", "lab", "work"}},
      {"\xef\xbb\xbf{\"detached\":[\"lab\"]}", {"home", "lab", "work"}},
      {R"([["work"]])", {"home", "lab"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(attachment_path(), ec);
    if (c.text) write_file(attachment_path(), *c.text);
    auto store = AttachmentStore::load();
    auto list = subnets({"home", "lab", "work"});
    store.retain_attached(list);
    std::vector<std::string> kept;
    for (const auto& r : list) kept.push_back(r.name);
    EXPECT_EQ(kept, c.kept) << c.text.value_or("<missing>");
  }
}

}  // namespace
}  // namespace kiv::store
