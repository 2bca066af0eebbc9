/*
 * Checks how the node key, the machine id and the epoch are read from the identity directory, and
 * how a missing key is made there. The fixture tests put files, links or modes in place in a
 * temporary home, call the loader, then look at both the result and what is left on disk. Key
 * errors come in two kinds, told apart by is_invalid(): true for text that is not a key, false
 * when the file cannot be read as text, created or accepted. Tests that need several untouched
 * homes point KIV_HOME at a new directory, which the path functions then follow.
 */
#include "kiv/store/nodeid.hpp"

#include <unistd.h>

#include <functional>
#include <set>

#include "kiv/base/env.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/machine_id.hpp"
#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class NodeKeyFile : public testing::TempHomeTest {};

// 64 lower-case digits, the form in which a key is written. Results are compared with this string,
// so it has to stay lower case and keep some letters, or upper() would return it unchanged and the
// upper-case checks would prove nothing.
const std::string kHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Loading accepts either case and white space around the key, but wants exactly 64 hex digits in
// between. The cases built with append(kHex, 1) take kHex from its second character on: one wrong
// byte plus 63 digits is again 64 bytes, so the length is not what gets them refused. The wrong
// byte decides the error: g is valid text and gives an invalid key, while 0xff is not UTF-8 and
// fails as a read error.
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
    // Holds for accepted files too: an upper-case or padded key is not rewritten in the normal
    // form, and a refused one is not replaced by a new key, which would change the node's
    // identity.
    EXPECT_EQ(read_file(path), c.content) << c.what;
  }
}

TEST_F(NodeKeyFile, MissingKeyIsCreatedSecretAndStable) {
  ASSERT_FALSE(fs::exists(identity_dir()));
  auto first = load_node_key();
  ASSERT_TRUE(first.has_value());
  const std::string text = read_file(node_key_path());
  // The file holds the digits alone; a line end would make the text 65 characters long.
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

// Unlike the loader, node_key_from_hex trims nothing. A blank plus the last 63 digits keeps the
// input at 64 characters, so it is the blank that is refused and not the length.
TEST(NodeKeyHex, StrictReadingAndLowerCaseWriting) {
  EXPECT_TRUE(node_key_from_hex(kHex).has_value());
  EXPECT_TRUE(node_key_from_hex(upper(kHex)).has_value());
  EXPECT_FALSE(node_key_from_hex(std::string(" ").append(kHex, 1)).has_value());
  std::string wide = kHex.substr(0, 62) + "\xc3\xa9";  // 64 bytes, not ASCII
  EXPECT_FALSE(node_key_from_hex(wide).has_value());
  auto bytes = node_key_from_hex(upper(kHex));
  EXPECT_EQ(node_key_to_hex(*bytes), kHex);
}

// Blanks around the number and a plus sign are accepted, while a missing file and the malformed
// ones here all read as 0 and cannot be told apart by value. 18446744073709551615 is the largest
// uint64_t, and one more gives 0 instead of stopping at that maximum.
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
    // Clears what the previous case wrote, so that the case without content really finds no file.
    fs::remove(epoch_path(), ec);
    if (c.content) write_file(epoch_path(), *c.content);
    auto epoch = read_epoch();
    EXPECT_EQ(epoch.value(), c.value) << c.content.value_or("<missing>");
    EXPECT_EQ(epoch.path, epoch_path());
  }
}

// Nodes and machine-id readers started at once on a fresh home: one value is written, and every one of them
// has it, the one on disk.
TEST_F(NodeKeyFile, ProcessesStartingAtOnceAllGetTheOneKeyOnDisk) {
  // The race exists only while the files are missing, so each round moves to a new home; in one
  // already used, the processes would just read.
  for (int round = 0; round < 3; ++round) {
    env_set("KIV_HOME", (home() / fmt::format("keys{}", round)).string());
    auto keys = testing::run_forked(8, [](int) {
      auto key = load_node_key();
      // A failed process answers with its error text, which then breaks the comparison with the
      // identity on disk.
      return key ? key->identity().to_hex() : key.error().to_string();
    });
    auto ids = testing::run_forked(16, [](int) { return machine_id_file().value_or("<none>"); });
    auto on_disk = load_node_key();
    ASSERT_TRUE(on_disk.has_value()) << on_disk.error().to_string();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), std::set<std::string>{on_disk->identity().to_hex()});
    // A set drops duplicates, so the count is checked apart: seven equal answers would pass the
    // comparison above.
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>{read_file(machine_id_path())});
    EXPECT_EQ(ids.size(), 16u);
    // Nothing but the files themselves is left behind.
    EXPECT_EQ(testing::dir_names(identity_dir()), (std::vector<std::string>{"machine-id", "node.key"}));
  }
}

// A link whose target is missing (a secrets volume not mounted yet) is an unreadable file, never a missing one:
// an error naming it, and the link kept as it was.
TEST_F(NodeKeyFile, ALinkToAMissingFileIsAnErrorNamingItAndIsKept) {
  const fs::path volume = home() / "volume";
  ASSERT_TRUE(create_private_dirs(identity_dir()));
  for (const fs::path& path : {node_key_path(), machine_id_path()}) {
    const fs::path target = volume / path.filename();
    fs::create_symlink(target, path);
    const std::string expected = fmt::format("{} is a symlink to {}, which is missing", path.string(), target.string());
    testing::StderrCapture err;
    // The same failure reaches the caller in two ways: the key loader returns it as an error,
    // while machine_id returns no value and reports on stderr, hence the capture opened before the
    // call.
    if (path == node_key_path()) {
      auto key = load_node_key();
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().to_string(), "node key io: " + expected);
    } else {
      EXPECT_FALSE(machine_id(testing::no_machine_guid).has_value());
      EXPECT_EQ(testing::lines_with(err.text(), "MACHINE_ID_UNREADABLE:"),
                std::vector<std::string>{
                    fmt::format("MACHINE_ID_UNREADABLE: {} cannot be read and is kept as it is: {}", path.string(),
                                expected)});
    }
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), target);
    EXPECT_FALSE(fs::exists(target));
    // Once the volume is there, the key behind the link is the one used.
    write_file(target, kHex);
    if (path == node_key_path()) {
      auto key = load_node_key();
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(node_key_to_hex(key->seed_bytes()), kHex);
    } else {
      EXPECT_EQ(machine_id_file(), kHex);
    }
  }
}

// A key another user could have chosen or can read is refused by name, at every load, and left as it is; a
// home whose group is the owner's own private group may be open to it.
TEST_F(NodeKeyFile, AKeyOthersOwnReadOrWriteIsRefusedByName) {
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<fs::path()> spoil;  // the path named
    std::string why;
    bool needs_root = false;
  } cases[] = {
      {"identity directory open to all",
       [] {
         fs::permissions(identity_dir(), fs::perms(0777));
         return identity_dir();
       },
       "can be written by other users (mode 0777)"},
      {"key readable by others", [] { fs::permissions(node_key_path(), fs::perms(0644)); return node_key_path(); },
       "can be read or written by other users (mode 0644)"},
      {"key of another user, mode 0644",
       [] {
         // The file gets both a mode that is too open and a foreign owner, and the message
         // expected is the one about the owner: ownership is reported ahead of the mode.
         fs::permissions(node_key_path(), fs::perms(0644));
         (void)::chown(node_key_path().c_str(), kOther, static_cast<gid_t>(-1));
         return node_key_path();
       },
       fmt::format("belongs to uid {}, not {}", kOther, ::geteuid()), true},
      {"identity directory of another user",
       [] {
         (void)::chown(identity_dir().c_str(), kOther, static_cast<gid_t>(-1));
         return identity_dir();
       },
       fmt::format("belongs to uid {}, not {}", kOther, ::geteuid()), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;  // a file cannot be given away here
    env_set("KIV_HOME", (home() / fmt::format("case{}", n++)).string());
    write_file(node_key_path(), kHex);
    ASSERT_TRUE(load_node_key().has_value()) << c.what;
    const fs::path named = c.spoil();
    // The second pass shows that a refusal repairs nothing: the same path is named again for the
    // same reason.
    for (int load = 0; load < 2; ++load) {
      auto key = load_node_key();
      ASSERT_FALSE(key.has_value()) << c.what;
      EXPECT_EQ(key.error().to_string(), fmt::format("node key io: {} {}", named.string(), c.why)) << c.what;
    }
    EXPECT_EQ(read_file(node_key_path()), kHex) << c.what;
  }
  // An identity directory of ours that others can only read hides nobody's file: it is made private, said.
  env_set("KIV_HOME", (home() / "readable").string());
  write_file(node_key_path(), kHex);
  // 0705 lets others list and enter the directory but sets no write bit for them, unlike the 0777
  // refused above; such a directory is narrowed and the key still loads.
  fs::permissions(identity_dir(), fs::perms(0705));
  testing::StderrCapture err;
  ASSERT_TRUE(load_node_key().has_value());
  EXPECT_EQ(mode_of(identity_dir()), 0700u);
  EXPECT_EQ(testing::lines_with(err.text(), "IDENTITY_DIR_TIGHTENED:"),
            std::vector<std::string>{
                fmt::format("IDENTITY_DIR_TIGHTENED: {} had mode 0705; now 0700", identity_dir().string())});
}

}  // namespace
}  // namespace kiv::store
