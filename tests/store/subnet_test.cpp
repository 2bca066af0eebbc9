/*
 * Tests the subnet store, which keeps named seeds in a JSON file, together with the helpers for
 * seed text, machine name and time text. Store tests create or load records, save them and compare
 * the exact bytes, the file modes and any copies set aside. Loading checks the JSON structure but
 * not the seed text, which is converted separately. The helper tests at the end use no temporary
 * home.
 */
#include "kiv/store/subnet.hpp"

#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::EnvGuard;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class Subnets : public testing::TempHomeTest {};

Seed seed_counting() {
  Seed s{};
  // The cast wraps at 256: byte 7 is 251 (fb) and byte 8 is 264, stored as 08. That gives the
  // twenty distinct bytes in the golden text below.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 13 + 0xa0);
  return s;
}

TEST_F(Subnets, CreateAndSaveWritesTheGoldenLayoutSecretly) {
  auto store = SubnetStore::load();
  EXPECT_TRUE(store.subnets.empty());
  auto created = store.create("lab", seed_counting(), 7);
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(store.save());
  const std::string expect = fmt::format(
      "{{\n"
      "  \"subnets\": [\n"
      "    {{\n"
      "      \"name\": \"lab\",\n"
      "      \"seed_hex\": \"a0adbac7d4e1eefb0815222f3c495663707d8a97\",\n"
      "      \"epoch\": 7,\n"
      "      \"created\": \"{}\",\n"
      "      \"hide_new_endpoints\": false\n"
      "    }}\n"
      "  ]\n"
      "}}",
      created->created);
  // The creation time comes from the clock, so the expected text takes it from the returned
  // record. Optional fields that are unset, such as the user, do not appear.
  EXPECT_EQ(read_file(subnet_path()), expect);
  EXPECT_EQ(mode_of(subnet_path()), 0600u);
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  auto loaded = SubnetStore::load();
  ASSERT_EQ(loaded.subnets.size(), 1u);
  EXPECT_EQ(loaded.subnets[0].seed_bytes(), seed_counting());
  EXPECT_EQ(loaded, store);
}

TEST_F(Subnets, CreateRefusesAPresentNameAndKeepsTheOldSeed) {
  SubnetStore store;
  ASSERT_TRUE(store.create("lab", seed_counting(), 1));
  Seed other{};
  auto again = store.create("lab", other, 2);
  // A refused create leaves the stored seed alone. Names are compared with case, so "Lab" is
  // accepted beside "lab" and "LAB" finds nothing.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "subnet already exists: lab");
  EXPECT_EQ(store.subnets.size(), 1u);
  EXPECT_EQ(store.find("lab")->seed_bytes(), seed_counting());
  ASSERT_TRUE(store.create("Lab", other, 2));
  EXPECT_EQ(store.subnets.size(), 2u);
  EXPECT_FALSE(store.find("LAB").has_value());
  EXPECT_EQ((SubnetError{SubnetError::NotFound, "x"}.to_string()), "subnet not found: x");
  EXPECT_EQ((SubnetError{SubnetError::Io, "disk"}.to_string()), "subnet store io: disk");
}

TEST_F(Subnets, UnreadableFilesLoadEmptyAndAreCopiedAsideBeforeASave) {
  // `rec` is a well-formed record, so what a case appends is what spoils it; giving epoch a second
  // time is enough.
  const std::string rec = R"("name":"lab","seed_hex":"00","epoch":1,"created":"5")";
  const std::string cases[] = {
      R"({"subnets":[{"name":"lab","seed_hex":"00","epoch":1,"created":5}]})",
      R"({"subnets":[{"name":"lab","seed_hex":"00","created":"5"}]})",
      R"({"subnets":null})",
      R"({"subnets":[{)" + rec + R"(,"hide_new_endpoints":null}]})",
      R"({"subnets":[{)" + rec + R"(,"epoch":2}]})",
      R"({"subnets":[{)" + rec + R"(,"epoch":-1}]})",
      "\xef\xbb\xbf{}",
      "{} x",
      "{\"subnets\":[{\"name\":\"\xff\"}]}",
  };
  for (const auto& text : cases) {
    write_file(subnet_path(), text);
    EXPECT_TRUE(SubnetStore::load().subnets.empty()) << text;
    // Loading does not alter the file, so this second load meets the same text, and its save sets
    // that text aside before replacing it.
    ASSERT_TRUE(SubnetStore::load().save());
    EXPECT_EQ(read_file(subnet_path()), "{\n  \"subnets\": []\n}") << text;
    // Each case's content is the youngest copy kept.
    auto copies = unreadable_copies(subnet_path());
    ASSERT_FALSE(copies.empty()) << text;
    EXPECT_EQ(read_file(copies.back()), text);
    EXPECT_EQ(mode_of(copies.back()), 0600u);
  }
}

TEST_F(Subnets, TolerantReading) {
  // The first record is an array whose fifth value is the user; it stops before
  // hide_new_endpoints, which defaults to false. Short or non-hex seeds load, unknown keys are
  // dropped on save and a null user is absent. None of this counts as unreadable, so no copy is
  // made.
  write_file(subnet_path(),
             R"({"subnets":[["lab","AABB",3,null,"u","9"],{"name":"x","seed_hex":"zz","epoch":1,"created":"1",)"
             R"("extra":[1,2],"user":null,"prev_seed_hex":"p"}]})");
  auto store = SubnetStore::load();
  ASSERT_EQ(store.subnets.size(), 2u);
  EXPECT_EQ(store.subnets[0].user, "u");
  EXPECT_FALSE(store.subnets[0].hide_new_endpoints);
  EXPECT_EQ(store.subnets[1].prev_seed_hex, "p");
  EXPECT_FALSE(store.subnets[1].user.has_value());
  ASSERT_TRUE(store.save());
  EXPECT_EQ(read_file(subnet_path()).find("extra"), std::string::npos);
  fs::path aside = subnet_path();
  aside += ".unreadable";
  EXPECT_FALSE(fs::exists(aside));
}

TEST(SubnetSeed, ReadsFortyHexDigits) {
  const std::string good = "a0adbac7d4e1eefb0815222f3c495663707d8a97";
  // Exactly 40 digits of either case are accepted, so 39 and 41 fail. Converting back always gives
  // lower case.
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {"A0ADBAC7D4E1EEFB0815222F3C495663707D8A97", true},
      {good.substr(1), false},
      {good + "0", false},
      {"zz" + good.substr(2), false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(seed_from_hex(text).has_value(), ok) << text;
  EXPECT_EQ(seed_to_hex(*seed_from_hex("A0ADBAC7D4E1EEFB0815222F3C495663707D8A97")), good);
}

TEST(MachineName, ComputerNameTrimmedElseHostName) {
  EnvGuard guard({"COMPUTERNAME"});
  // The trailing U+3000 is an ideographic space, so trimming must cover more than ASCII blanks.
  env_set("COMPUTERNAME", " \tWS-01\u3000 ");
  EXPECT_EQ(machine_name(), "WS-01");
  // A variable that is set but blank gives no name; the host name is used only when it is unset.
  env_set("COMPUTERNAME", "   ");
  EXPECT_FALSE(machine_name().has_value());
  env_unset("COMPUTERNAME");
  char host[256] = {};
  // One byte is held back from the zeroed buffer, so the name is terminated even if it is cut
  // short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(machine_name(), std::optional<std::string>(host));
}

TEST(UnixSecs, DecimalDigits) {
  auto text = unix_secs_string();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(text[0], '0');
}

}  // namespace
}  // namespace kiv::store
