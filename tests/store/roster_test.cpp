/*
 * Checks the roster of members and tombstones both as an in-memory store and as a JSON file. The
 * file tests load, save and compare exact text, since key order and indentation are part of the
 * format. The in-memory tests build entries directly and cover which calls replace a member, how
 * tombstones are matched and how one subnet is extracted. Loading never reports a failure: content
 * that cannot be read gives an empty store, and the following save keeps a copy of that content.
 */
#include "kiv/store/roster.hpp"

#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using kiv::json::Value;

class Roster : public testing::TempHomeTest {};

// Subnet, machine id and last-seen text are fixed, so entries from this helper differ only in key,
// lease, label and address.
RosterEntry entry(std::string pubkey, uint64_t lease, std::string label = "host",
                  std::optional<Value> address = std::nullopt) {
  return RosterEntry{std::move(pubkey), "lab", std::move(label), "mid", std::move(address), "100", lease};
}

TEST_F(Roster, GoldenLayoutKeepsKeyOrderAndAddressMemberOrder) {
  RosterStore store;
  // The members are deliberately not in alphabetical order: "a" comes last and must still be last
  // in the saved text.
  auto address = kiv::json::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:1"}],"a":1})");
  ASSERT_TRUE(address.has_value());
  // The lease is the largest 64-bit unsigned value, which a double cannot hold exactly, so the
  // golden text also proves it is written as an integer.
  store.add_or_update("lab", "ab", "ws", "m1", *address, "1700000000", 18446744073709551615ull);
  store.add_tombstone("lab", "cd", "1700000000123");
  ASSERT_TRUE(store.save());
  const std::string expect =
      "{\n"
      "  \"members\": [\n"
      "    {\n"
      "      \"pubkey_hex\": \"ab\",\n"
      "      \"subnet\": \"lab\",\n"
      "      \"label\": \"ws\",\n"
      "      \"machine_id\": \"m1\",\n"
      "      \"address\": {\n"
      "        \"id\": \"ab\",\n"
      "        \"addrs\": [\n"
      "          {\n"
      "            \"Ip\": \"127.0.0.1:1\"\n"
      "          }\n"
      "        ],\n"
      "        \"a\": 1\n"
      "      },\n"
      "      \"last_seen\": \"1700000000\",\n"
      "      \"lease_epoch\": 18446744073709551615\n"
      "    }\n"
      "  ],\n"
      "  \"tombstones\": [\n"
      "    {\n"
      "      \"pubkey_hex\": \"cd\",\n"
      "      \"subnet\": \"lab\",\n"
      "      \"stamp\": \"1700000000123\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(roster_path()), expect);
  EXPECT_EQ(RosterStore::load(), store);
}

TEST_F(Roster, EmptyObjectAndNullAddress) {
  // Both lists may be missing on load, yet both are written, as empty arrays.
  write_file(roster_path(), "{}");
  ASSERT_TRUE(RosterStore::load().save());
  EXPECT_EQ(read_file(roster_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");

  write_file(roster_path(),
             R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"","machine_id":"","address":null,)"
             R"("last_seen":"1","lease_epoch":0}]})");
  auto store = RosterStore::load();
  ASSERT_EQ(store.members.size(), 1u);
  // A null address loads as absent, and the save then leaves the key out instead of writing null.
  EXPECT_FALSE(store.members[0].address.has_value());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_file(roster_path()).find("address"), std::string::npos);
}

TEST_F(Roster, UnreadableFilesLoadEmpty) {
  const std::string member = R"("pubkey_hex":"a","subnet":"s","label":"","machine_id":"","last_seen":"1")";
  // One bad record empties the whole load, not just that record. The cases are a missing, negative
  // and fractional lease, a leading byte order mark, a null list, a positional member with six of
  // its seven values and a positional tombstone with two of its three.
  const std::string cases[] = {
      "{\"members\":[{" + member + "}]}",
      "{\"members\":[{" + member + ",\"lease_epoch\":-1}]}",
      "{\"members\":[{" + member + ",\"lease_epoch\":1.5}]}",
      "\xef\xbb\xbf{}",
      R"({"members":null})",
      R"({"members":[["a","s","","",null,"1"]]})",
      R"({"tombstones":[["a","s"]]})",
  };
  for (const auto& text : cases) {
    write_file(roster_path(), text);
    EXPECT_EQ(RosterStore::load(), RosterStore{}) << text;
  }
  // Records may also be arrays in field order, here at every level: the outer array holds members,
  // then tombstones. The seventh value of the member is its lease, 3.
  write_file(roster_path(), R"([[["a","s","","",null,"1",3]],[["b","s","t"]]])");
  auto positional = RosterStore::load();
  ASSERT_EQ(positional.members.size(), 1u);
  EXPECT_EQ(positional.members[0].lease_epoch, 3u);
  ASSERT_EQ(positional.tombstones.size(), 1u);
}

TEST(RosterUpsert, InsertsReplacesOnlyForAGreaterLease) {
  struct Case {
    const char* what;
    uint64_t stored, given;
    UpsertOutcome outcome;
  } cases[] = {
      {"equal lease keeps", 5, 5, UpsertOutcome::Kept},
      {"greater lease replaces", 5, 6, UpsertOutcome::Replaced},
      {"smaller lease keeps", 5, 4, UpsertOutcome::Kept},
      {"zero never replaces", 7, 0, UpsertOutcome::Kept},
  };
  for (const auto& c : cases) {
    RosterStore store;
    // An unrelated member stands first, so the check of index 1 shows that a replacement stays in
    // its place.
    store.members.push_back(entry("other", 1));
    store.members.push_back(entry("k", c.stored, "old", Value("addr")));
    RosterEntry given = entry("k", c.given, "new");
    EXPECT_EQ(store.upsert(given), c.outcome) << c.what;
    ASSERT_EQ(store.members.size(), 2u);
    if (c.outcome == UpsertOutcome::Replaced) {
      EXPECT_EQ(store.members[1], given) << c.what;  // the address went with the replaced member
    } else {
      EXPECT_EQ(store.members[1], entry("k", c.stored, "old", Value("addr"))) << c.what;
    }
  }
  RosterStore store;
  store.members.push_back(entry("k", 1));
  // Keys are compared with case, so "K" does not match "k" and is inserted although the leases are
  // equal.
  EXPECT_EQ(store.upsert(entry("K", 1)), UpsertOutcome::Inserted);
  EXPECT_EQ(store.members.back().pubkey_hex, "K");
}

TEST(RosterUpsert, AddOrUpdateReplacesWhateverTheLease) {
  RosterStore store;
  store.members.push_back(entry("a", 1));
  store.members.push_back(entry("k", 7, "old"));
  // Unlike upsert, this call ignores the lease: 0 replaces 7, in place.
  store.add_or_update("lab", "k", "new", "m", std::nullopt, "200", 0);
  ASSERT_EQ(store.members.size(), 2u);
  EXPECT_EQ(store.members[1].label, "new");
  EXPECT_EQ(store.members[1].lease_epoch, 0u);
  // Subnet and key together identify a member, so the same key in another subnet is appended.
  store.add_or_update("other", "k", "x", "m", std::nullopt, "1", 1);
  EXPECT_EQ(store.members.size(), 3u);
}

TEST(RosterTombstones, FirstStampKeptAndAllMatchesRemoved) {
  RosterStore store;
  store.members.push_back(entry("k", 1));
  store.add_tombstone("lab", "k", "first");
  store.add_tombstone("lab", "k", "second");
  ASSERT_EQ(store.tombstones.size(), 1u);
  EXPECT_EQ(store.tombstones[0].stamp, "first");
  EXPECT_TRUE(store.has_tombstone("lab", "k"));
  // The calls take subnet then key, while a Tombstone lists key then subnet; swapped arguments
  // find nothing.
  EXPECT_FALSE(store.has_tombstone("k", "lab"));
  EXPECT_FALSE(store.remove_tombstone("lab", "none"));

  // add_tombstone refuses a second stamp for the same pair, so the duplicates are set directly.
  // One removal must take both "k" records and leave "x", and it does not touch the members.
  store.tombstones = {{"k", "lab", "1"}, {"x", "lab", "2"}, {"k", "lab", "3"}};
  EXPECT_TRUE(store.remove_tombstone("lab", "k"));
  EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"x", "lab", "2"}}));
  EXPECT_EQ(store.members.size(), 1u);
}

TEST(RosterForSubnet, CopiesOneSubnetInOrder) {
  RosterStore store;
  store.members = {entry("a", 1), RosterEntry{"b", "work", "", "", std::nullopt, "1", 1}, entry("c", 1)};
  store.tombstones = {{"t", "work", "1"}, {"u", "lab", "2"}};
  // The result is a copy holding the matching members and tombstones in their original order; the
  // source keeps all three members.
  auto lab = store.for_subnet("lab");
  ASSERT_EQ(lab.members.size(), 2u);
  EXPECT_EQ(lab.members[0].pubkey_hex, "a");
  EXPECT_EQ(lab.members[1].pubkey_hex, "c");
  EXPECT_EQ(lab.tombstones, (std::vector<Tombstone>{{"u", "lab", "2"}}));
  EXPECT_EQ(store.for_subnet("none"), RosterStore{});
  EXPECT_EQ(store.members.size(), 3u);
}

TEST_F(Roster, AnUnreadableFileIsCopiedAsideBeforeTheSaveReplacesIt) {
  // The fractional lease makes this unreadable, so the load below yields an empty store and the
  // save would otherwise destroy the text.
  const std::string text = R"({"members":[{"pubkey_hex":"a","lease_epoch":1.5}]})";
  write_file(roster_path(), text);
  RosterStore store = RosterStore::load();
  store.add_tombstone("lab", "k", "1");
  ASSERT_TRUE(store.save());
  fs::path aside = roster_path();
  aside += ".unreadable";
  EXPECT_EQ(read_file(aside), text);
  EXPECT_EQ(RosterStore::load(), store);
  // A readable file is replaced without a copy.
  fs::remove(aside);
  // What is on disk now came from the previous save and can be read, so no new copy is due.
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(Roster, SaveErrorDisplay) {
  write_file(home() / "file", "");
  // The parent of the target is a regular file, so its directory can neither exist nor be created.
  auto r = RosterStore{}.save_to(home() / "file" / "roster.json");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("roster store io: ")) << r.error().to_string();
}

}  // namespace
}  // namespace kiv::store
