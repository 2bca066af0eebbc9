/*
 * Checks how the old node ids of a re-keyed machine are evicted from a subnet's registry file, how
 * JSON files are replaced atomically, and how the registry host answers lookups. An eviction reads
 * the subnet's file, removes the instances that have the same label and machine id but another
 * node id, tombstones those ids in the roster, adds them to the repair meta file and prints a line
 * for each. The tests write the registry through the fixture, evict, and read both files back. The
 * tests of write_json_atomic look at its temporary file, which is written beside the target and
 * then renamed onto it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/wan/registry_host.hpp"
#include "support/writer_race.hpp"
#include "wan/wan_test_support.hpp"

namespace kiv::wan {
namespace {

using testing::HomeFixture;

// The id the machine presents now; evictions in these tests keep it and remove others. The old ids
// sort as kOld1, kOld2, kOther, which the expected order in the meta file relies on.
const std::string kNew(64, 'e');
const std::string kOld1 = std::string(64, 'a');
const std::string kOld2 = std::string(64, 'b');
const std::string kOther = std::string(64, 'c');

// Label and machine id are optional because an instance that lacks either one must never match an
// eviction.
Instance on(const std::string& node, std::optional<std::string> label, std::optional<std::string> machine) {
  Instance i{node, Status::Active, 1};
  i.node_label = std::move(label);
  i.machine_id = std::move(machine);
  return i;
}

class RegistryHostTest : public HomeFixture {
 protected:
  std::filesystem::path dir() const { return store::registry_dir(); }

  void write_registry(const std::string& subnet, const SubnetRegistry& r) {
    testing::write_file(dir() / (subnet + ".json"), *kiv::json::write_pretty(kiv::json::to_value(r)));
  }
  SubnetRegistry read_registry(const std::string& subnet) {
    auto r = kiv::json::from_text<SubnetRegistry>(testing::read_file(dir() / (subnet + ".json")));
    EXPECT_TRUE(r.has_value());
    return r.value_or(SubnetRegistry{});
  }
  // A missing file or one that is not a list of strings fails the test here, instead of passing
  // for an empty list.
  std::vector<std::string> read_meta() {
    auto v = kiv::json::from_text<std::vector<std::string>>(testing::read_file(repair_evict_meta_path(dir())));
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::vector<std::string>{});
  }
};

TEST_F(RegistryHostTest, EvictsEachStaleIdOnce) {
  SubnetRegistry r;
  // kOld1 and kOld2 each appear under two endpoints but are reported once. alpha keeps two
  // instances, the new id and the one on machine m-2; beta and gamma lose all of theirs and
  // disappear from by_id.
  r.by_id["alpha"] = {on(kOld1, "desk", "m-1"), on(kNew, "desk", "m-1"), on(kOther, "desk", "m-2")};
  r.by_id["beta"] = {on(kOld1, "desk", "m-1"), on(kOld2, "desk", "m-1")};
  r.by_id["gamma"] = {on(kOld2, "desk", "m-1")};
  r.node_labels["k"] = NodeLabel{"desk", 3};
  write_registry("home", r);

  store::RosterStore roster;
  testing::StderrCapture err;
  auto evicted = evict_rekeyed_machine(roster, "home", kNew, "desk", "m-1", dir());
  const std::string lines = err.text();

  ASSERT_EQ(evicted.size(), 2u);
  EXPECT_EQ(evicted[0], (EvictedNode{"desk", "m-1", kOld1, kNew}));
  EXPECT_EQ(evicted[1], (EvictedNode{"desk", "m-1", kOld2, kNew}));
  ASSERT_EQ(roster.tombstones.size(), 2u);
  EXPECT_TRUE(roster.has_tombstone("home", kOld1));
  EXPECT_TRUE(roster.has_tombstone("home", kOld2));
  EXPECT_EQ(testing::count_lines_with(lines, "MACHINE_REKEYED:"), 2u);

  auto after = read_registry("home");
  EXPECT_EQ(after.by_id.size(), 1u);
  ASSERT_TRUE(after.by_id.contains("alpha"));
  EXPECT_EQ(after.by_id.at("alpha").size(), 2u);
  // The label table is not part of the match and has to survive the rewrite of the file unchanged.
  EXPECT_EQ(after.node_labels, r.node_labels);
  EXPECT_EQ(read_meta(), (std::vector<std::string>{kOld1, kOld2}));
}

TEST_F(RegistryHostTest, NothingStaleChangesNothing) {
  struct Case {
    const char* name;
    std::vector<Instance> instances;
  };
  const Case cases[] = {
      {"only the new id", {on(kNew, "desk", "m-1")}},
      {"no label", {on(kOld1, std::nullopt, "m-1")}},
      {"no machine id", {on(kOld1, "desk", std::nullopt)}},
      {"another machine", {on(kOld1, "desk", "m-2")}},
      {"another label", {on(kOld1, "Desk", "m-1")}},
  };
  for (const auto& c : cases) {
    SubnetRegistry r;
    r.by_id["alpha"] = c.instances;
    write_registry("home", r);
    // Dates the file a day back, so that any rewrite, even one with identical content, would show
    // as a newer time.
    const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(dir() / "home.json", stamp);
    store::RosterStore roster;
    testing::StderrCapture err;
    EXPECT_TRUE(evict_rekeyed_machine(roster, "home", kNew, "desk", "m-1", dir()).empty()) << c.name;
    EXPECT_EQ(err.text(), "") << c.name;
    EXPECT_TRUE(roster.tombstones.empty()) << c.name;
    EXPECT_EQ(std::filesystem::last_write_time(dir() / "home.json"), stamp) << c.name;
    EXPECT_FALSE(std::filesystem::exists(repair_evict_meta_path(dir()))) << c.name;
  }
}

TEST_F(RegistryHostTest, MissingOrBrokenRegistryOrBadSubnetNameIsANoOp) {
  SubnetRegistry r;
  r.by_id["alpha"] = {on(kOld1, "desk", "m-1")};
  write_registry("good", r);
  testing::write_file(dir() / "broken.json", "{\"by_id\":");
  // A subnet name that is not one path component never becomes a file name, even when such a file exists.
  testing::write_file(dir().parent_path() / "escape.json", testing::read_file(dir() / "good.json"));
  // The last name is given a length of 3 because a string_view made from the bare literal would
  // end at the NUL and test plain "x" instead.
  const std::string_view subnets[] = {"missing", "broken", "../escape", "a/b", "", "..", "x\ny",
                                      std::string_view("x\0y", 3)};
  for (std::string_view subnet : subnets) {
    store::RosterStore roster;
    testing::StderrCapture err;
    EXPECT_TRUE(evict_rekeyed_machine(roster, subnet, kNew, "desk", "m-1", dir()).empty()) << subnet;
    EXPECT_EQ(err.text(), "") << subnet;
    EXPECT_TRUE(roster.tombstones.empty()) << subnet;
  }
  EXPECT_FALSE(subnet_registry_path(dir(), std::string_view("x\0y", 3)).has_value());
  EXPECT_FALSE(subnet_registry_path(dir(), "x\x01y").has_value());
  // "../escape" points to a copy of this registry with an evictable entry, so a name used
  // unchecked would have produced an eviction above.
  EXPECT_EQ(read_registry("good"), r);
}

TEST_F(RegistryHostTest, RepairMetaStaysSortedUniqueAndOnlyGrows) {
  SubnetRegistry r;
  r.by_id["alpha"] = {on(kOld2, "desk", "m-1")};
  write_registry("home", r);
  store::RosterStore roster;
  {
    testing::StderrCapture quiet;
    evict_rekeyed_machine(roster, "home", kNew, "desk", "m-1", dir());
  }
  EXPECT_EQ(read_meta(), (std::vector<std::string>{kOld2}));

  // kOld2 is already in the meta file and kOld1 is new. The result must list kOld2 once and put
  // kOld1 before it, so ids are merged and sorted rather than appended.
  r.by_id["alpha"] = {on(kOld1, "desk", "m-1"), on(kOld2, "desk", "m-1")};
  write_registry("home", r);
  {
    testing::StderrCapture quiet;
    evict_rekeyed_machine(roster, "home", kNew, "desk", "m-1", dir());
  }
  EXPECT_EQ(read_meta(), (std::vector<std::string>{kOld1, kOld2}));
  // Fixes the exact bytes: two blanks of indentation and no line end after the closing bracket.
  EXPECT_EQ(testing::read_file(repair_evict_meta_path(dir())), "[\n  \"" + kOld1 + "\",\n  \"" + kOld2 + "\"\n]");

  // An unreadable meta file is replaced by the ids of the current eviction.
  testing::write_file(repair_evict_meta_path(dir()), "not json");
  // Only kOther is stale this time. The two ids recorded before were lost with the damaged file
  // and do not come back, although the roster still has their tombstones.
  r.by_id["alpha"] = {on(kOther, "desk", "m-1")};
  write_registry("home", r);
  {
    testing::StderrCapture quiet;
    evict_rekeyed_machine(roster, "home", kNew, "desk", "m-1", dir());
  }
  EXPECT_EQ(read_meta(), (std::vector<std::string>{kOther}));
}

TEST_F(RegistryHostTest, DottedSubnetNameKeepsItsDots) {
  // The suffix is appended and not swapped in for an extension, which would turn "a.b" into
  // "a.json", the file of another subnet.
  EXPECT_EQ(subnet_registry_path(dir(), "a.b")->filename(), "a.b.json");
  EXPECT_EQ(json_atomic_temp_path(dir() / "a.b.json").filename(), "a.b.json.tmp");
  EXPECT_EQ(json_atomic_temp_path(repair_evict_meta_path(dir())).filename(), "repair-evict.json.tmp");

  SubnetRegistry r;
  r.by_id["alpha"] = {on(kOld1, "desk", "m-1")};
  write_registry("a.b", r);
  store::RosterStore roster;
  testing::StderrCapture quiet;
  EXPECT_EQ(evict_rekeyed_machine(roster, "a.b", kNew, "desk", "m-1", dir()).size(), 1u);
  EXPECT_TRUE(read_registry("a.b").by_id.empty());
  EXPECT_FALSE(std::filesystem::exists(dir() / "a.b.json.tmp"));
}

TEST_F(RegistryHostTest, RenameIsTriedFiveTimesThenTheTemporaryFileStays) {
  // The target is a directory that is not empty, and a file cannot be renamed onto one, so every
  // attempt fails in the same way.
  std::filesystem::create_directories(dir() / "home.json" / "occupied");  // rename onto it fails every time
  std::vector<int64_t> pauses;
  auto r = write_json_atomic(dir() / "home.json", "{}",
                             [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  EXPECT_FALSE(r.has_value());
  // Five attempts have four pauses between them, doubling from 20 ms to a total of 300 ms. The
  // pauses are passed to the callback, so the test records them without waiting.
  EXPECT_EQ(pauses, (std::vector<int64_t>{20, 40, 80, 160}));
  EXPECT_EQ(testing::read_file(dir() / "home.json.tmp"), "{}");

  std::filesystem::create_directories(dir());
  pauses.clear();
  EXPECT_TRUE(write_json_atomic(dir() / "fine.json", "[]", [&](auto d) { pauses.push_back(d.count()); }));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(testing::read_file(dir() / "fine.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir() / "fine.json.tmp"));
}

TEST_F(RegistryHostTest, TheTemporaryIsMadeFreshAndPrivateNeverThroughALink) {
  std::filesystem::create_directories(dir());
  testing::write_file(dir().parent_path() / "victim", "the user's own file");
  // The link sits exactly where the temporary file goes. Opening that path for writing without
  // removing the link first would overwrite the file it points to.
  std::filesystem::create_symlink(dir().parent_path() / "victim", dir() / "home.json.tmp");
  // With this mask a file created in the usual way would be 0644, so the 0600 expected below must
  // come from the writer itself. The mask applies to the whole process and is put back straight
  // after the call.
  const mode_t old = ::umask(022);
  auto r = write_json_atomic(dir() / "home.json", "{}");
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testing::read_file(dir().parent_path() / "victim"), "the user's own file");
  EXPECT_EQ(testing::read_file(dir() / "home.json"), "{}");
  EXPECT_EQ(std::filesystem::status(dir() / "home.json").permissions(), std::filesystem::perms(0600));
  // symlink_status looks at the link itself, so even a link left behind with no target would be
  // found.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir() / "home.json.tmp")));
}

TEST_F(RegistryHostTest, WritersInSeveralProcessesNeverExposeAPartialFile) {
  std::filesystem::create_directories(dir());
  const auto path = dir() / "home.json";
  // Sizes and letters all differ, so a mixture of two writes or a file cut short equals none of
  // the three texts.
  const std::vector<std::string> contents = {std::string(64 << 10, 'a'), std::string(96 << 10, 'b'), "{}"};
  // The file exists before the race starts, so a reader that gets in ahead of every writer still
  // finds a complete text.
  ASSERT_TRUE(write_json_atomic(path, contents[2]));
  const auto race = testing_support::race_writer_processes(
      contents, 100, [&](const std::string& text) { return write_json_atomic(path, text).has_value(); },
      [&] { return testing::read_file(path); });
  ASSERT_EQ(race.writers, contents.size());
  ASSERT_EQ(race.finished, race.writers) << "writers did not finish";
  EXPECT_EQ(race.failed, 0u);
  EXPECT_EQ(race.torn_reads, 0) << "of " << race.reads << " reads";
  EXPECT_FALSE(std::filesystem::exists(dir() / "home.json.tmp"));
}

TEST(MachineRekeyedLine, QuotesShortIdsAndEscapesControlCharacters) {
  struct Case {
    const char* name;
    std::string label, machine, old_node, new_node;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "desk", "0123456789", "aaaaaaaaaa", "bbbbbbbbbb",
       "MACHINE_REKEYED:home machine 'desk' (id 01234567\u2026): last seen as aaaaaaaa\u2026, now presents "
       "bbbbbbbb\u2026 (roster tombstoned \u2014 awareness only, not a block)"},
      {"short ids whole", "desk", "m1", "a", "b",
       "MACHINE_REKEYED:home machine 'desk' (id m1\u2026): last seen as a\u2026, now presents b\u2026 (roster "
       "tombstoned \u2014 awareness only, not a block)"},
      {"characters, not bytes", "d\u00e9sk", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "a", "b",
       "MACHINE_REKEYED:home machine 'd\u00e9sk' (id \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026): last "
       "seen as a\u2026, now presents b\u2026 (roster tombstoned \u2014 awareness only, not a block)"},
      {"a label cannot forge a line", "desk\nMACHINE_REKEYED:fake", "m\r1", "a", "b",
       "MACHINE_REKEYED:home machine 'desk\\x0aMACHINE_REKEYED:fake' (id m\\x0d1\u2026): last seen as a\u2026, now "
       "presents b\u2026 (roster tombstoned \u2014 awareness only, not a block)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machine_rekeyed_line("home", c.label, c.machine, c.old_node, c.new_node), c.line) << c.name;
}

TEST_F(RegistryHostTest, OpenedHostHoldsNothingAndLooksAtNoFiles) {
  auto host = open_registry_host("b-wanmsg");
  EXPECT_EQ(host.node_name(), "b-wanmsg");
  EXPECT_EQ(host.registry_dir(), home_ / "identity" / "registry");
  // Opening the host must not create the directory either; it only works out the path.
  EXPECT_FALSE(std::filesystem::exists(host.registry_dir()));
  EXPECT_TRUE(host.instances_of("orvek").empty());
}

TEST_F(RegistryHostTest, InstancesOfCopiesFromEveryRegistryInKeyOrder) {
  auto host = open_registry_host("n");
  SubnetRegistry one, two;
  one.by_id["orvek"] = {Instance{"n1", Status::Active, 1}};
  two.by_id["orvek"] = {Instance{"n2", Status::Active, 1}, Instance{"n3", Status::Active, 1}};
  two.by_id["other"] = {Instance{"n4", Status::Active, 1}};
  // Added in the reverse of the expected order: a-subnet's n2 and n3 come before z-subnet's n1, so
  // the subnet name decides and not the order of the calls. Within one registry the instances keep
  // their order.
  host.set_registry("z-subnet", one);
  host.set_registry("a-subnet", two);
  auto got = host.instances_of("orvek");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].node, "n2");
  EXPECT_EQ(got[1].node, "n3");
  EXPECT_EQ(got[2].node, "n1");
}

}  // namespace
}  // namespace kiv::wan
