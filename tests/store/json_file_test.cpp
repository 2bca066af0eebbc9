#include "kiv/store/json_file.hpp"

#include <string>
#include <vector>

#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::lines_with;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class UnreadableCopies : public testing::TempHomeTest {
 protected:
  // Writes `text` as roster.json and saves a store over it; the DROPPED lines the save printed.
  std::vector<std::string> save_over(const std::string& text) {
    write_file(roster_path(), text);
    testing::StderrCapture err;
    EXPECT_TRUE(RosterStore::load().save());
    return lines_with(err.text(), "UNREADABLE_COPY_DROPPED:");
  }
  std::vector<std::string> copy_names() const {
    std::vector<std::string> out;
    for (const auto& p : unreadable_copies(roster_path())) out.push_back(p.filename().string());
    return out;
  }
  std::vector<std::string> copy_texts() const {
    std::vector<std::string> out;
    for (const auto& p : unreadable_copies(roster_path())) out.push_back(read_file(p));
    return out;
  }
};

std::string bad(int n) { return fmt::format(R"({{"members":[{{"lease_epoch":-{}}}]}})", n); }

TEST_F(UnreadableCopies, EveryDistinctContentIsKeptUnderAFreshName) {
  EXPECT_TRUE(save_over(bad(1)).empty());
  EXPECT_TRUE(save_over(bad(2)).empty());
  EXPECT_TRUE(save_over(bad(1)).empty());  // already kept: not copied again
  EXPECT_TRUE(save_over(bad(3)).empty());
  EXPECT_EQ(copy_names(), (std::vector<std::string>{"roster.json.unreadable", "roster.json.unreadable.1",
                                                    "roster.json.unreadable.2"}));
  EXPECT_EQ(copy_texts(), (std::vector<std::string>{bad(1), bad(2), bad(3)}));
  // A readable file is replaced without a copy.
  ASSERT_TRUE(RosterStore::load().save());
  EXPECT_EQ(copy_names().size(), 3u);
  EXPECT_EQ(read_file(roster_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST_F(UnreadableCopies, AtMostEightAreKeptAndEachDroppedOneIsNamed) {
  for (int n = 1; n <= 8; ++n) EXPECT_TRUE(save_over(bad(n)).empty()) << n;
  const fs::path oldest = unreadable_copies(roster_path()).front();
  auto dropped = save_over(bad(9));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find(oldest.string()), std::string::npos) << dropped[0];
  EXPECT_FALSE(fs::exists(oldest));
  dropped = save_over(bad(10));
  ASSERT_EQ(dropped.size(), 1u);
  std::vector<std::string> want;
  for (int n = 3; n <= 10; ++n) want.push_back(bad(n));
  EXPECT_EQ(copy_texts(), want);
  EXPECT_EQ(copy_names().back(), "roster.json.unreadable.9");
}

TEST_F(UnreadableCopies, OnlyCanonicalNamesCountAsCopies) {
  const fs::path dir = roster_path().parent_path();
  for (const char* name : {"roster.json.unreadable.01", "roster.json.unreadable.x", "roster.json.unreadable.3.tmp",
                           "roster.json.unreadable.", "xroster.json.unreadable", "roster.json.unreadable.5"})
    write_file(dir / name, "");
  EXPECT_EQ(copy_names(), (std::vector<std::string>{"roster.json.unreadable.5"}));
  save_over(bad(1));
  EXPECT_EQ(copy_names().back(), "roster.json.unreadable.6");
}

TEST_F(UnreadableCopies, SecretStoresKeepSecretCopies) {
  write_file(subnet_path(), "{} x");
  ASSERT_TRUE(SubnetStore::load().save());
  auto copies = unreadable_copies(subnet_path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(mode_of(copies[0]), 0600u);
  EXPECT_EQ(read_file(copies[0]), "{} x");
}

}  // namespace
}  // namespace kiv::store
