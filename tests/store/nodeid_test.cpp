#include "kiv/store/nodeid.hpp"

#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class NodeKeyFile : public testing::TempHomeTest {};

const std::string kHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(NodeKeyFile, ExistingFilesLoadOrAreRefusedUnchanged) {
  struct Case {
    const char* what;
    std::string content;
    enum { Loads, Invalid, Io } expect;
  } cases[] = {
      {"lower case with a line end", kHex + "\n", Case::Loads},
      {"upper case", upper(kHex), Case::Loads},
      {"blanks around", "  " + kHex + "\r\n\t", Case::Loads},
      {"63 digits", kHex.substr(1), Case::Invalid},
      {"65 digits", kHex + "0", Case::Invalid},
      {"a non-hex digit", std::string("g").append(kHex, 1), Case::Invalid},
      {"empty", "", Case::Invalid},
      {"byte order mark", "\xef\xbb\xbf" + kHex, Case::Invalid},
      {"not UTF-8", std::string("\xff").append(kHex, 1), Case::Io},
  };
  const fs::path path = node_key_path();
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto key = load_node_key();
    switch (c.expect) {
      case Case::Loads:
        ASSERT_TRUE(key.has_value()) << c.what;
        EXPECT_EQ(node_key_to_hex(key->seed_bytes()), kHex) << c.what;
        break;
      case Case::Invalid:
        ASSERT_FALSE(key.has_value()) << c.what;
        EXPECT_TRUE(key.error().is_invalid()) << c.what;
        break;
      case Case::Io:
        ASSERT_FALSE(key.has_value()) << c.what;
        EXPECT_FALSE(key.error().is_invalid()) << c.what;
        break;
    }
    EXPECT_EQ(read_file(path), c.content) << c.what;
  }
}

TEST_F(NodeKeyFile, MissingKeyIsCreatedSecretAndStable) {
  ASSERT_FALSE(fs::exists(identity_dir()));
  auto first = load_node_key();
  ASSERT_TRUE(first.has_value());
  const std::string text = read_file(node_key_path());
  EXPECT_EQ(text, node_key_to_hex(first->seed_bytes()));
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(node_key_path()), 0600u);
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  auto second = load_node_key();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->identity(), first->identity());
}

TEST_F(NodeKeyFile, ADirectoryInThePlaceOfTheKeyIsAnIoError) {
  fs::create_directories(node_key_path());
  auto key = load_node_key();
  ASSERT_FALSE(key.has_value());
  EXPECT_FALSE(key.error().is_invalid());
  // A parent that cannot be a directory fails the creation.
  write_file(home() / "file", "");
  auto blocked = load_or_create_node_key(home() / "file" / "node.key");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().is_invalid());
}

TEST(NodeKeyHex, StrictReadingAndLowerCaseWriting) {
  EXPECT_TRUE(node_key_from_hex(kHex).has_value());
  EXPECT_TRUE(node_key_from_hex(upper(kHex)).has_value());
  EXPECT_FALSE(node_key_from_hex(std::string(" ").append(kHex, 1)).has_value());
  std::string wide = kHex.substr(0, 62) + "\xc3\xa9";  // 64 bytes, not ASCII
  EXPECT_FALSE(node_key_from_hex(wide).has_value());
  auto bytes = node_key_from_hex(upper(kHex));
  EXPECT_EQ(node_key_to_hex(*bytes), kHex);
}

TEST_F(NodeKeyFile, EpochFileIsReadAsADecimalNumber) {
  struct Case {
    std::optional<std::string> content;
    uint64_t value;
  } cases[] = {
      {"7\n", 7},
      {"+7", 7},
      {" 42 ", 42},
      {"-7", 0},
      {"7x", 0},
      {"+", 0},
      {"", 0},
      {{}, 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(epoch_path(), ec);
    if (c.content) write_file(epoch_path(), *c.content);
    auto epoch = read_epoch();
    EXPECT_EQ(epoch.value(), c.value) << c.content.value_or("<missing>");
    EXPECT_EQ(epoch.path, epoch_path());
  }
}

}  // namespace
}  // namespace kiv::store
