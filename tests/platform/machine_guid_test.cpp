/*
 * Checks that a machine GUID comes from the first candidate file with usable content, and that a
 * source passed in by the caller is trimmed the same way. The fixture writes up to two files into
 * a temporary directory, and their paths go to read_machine_guid_from in order of preference. The
 * second suite compares the default call with a direct read of the two system paths.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "kiv/platform/machine_guid.hpp"
#include "support/temp_dir.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class MachineGuidFiles : public ::testing::Test {
 protected:

  // Returns the path whether or not a file was made: nullopt leaves it absent while an empty
  // string creates an empty file, which keeps "missing" and "blank" apart. Binary mode writes the
  // bytes as given.
  fs::path file(const std::string& name, std::optional<std::string> content) {
    fs::path p = dir_ / name;
    if (content) std::ofstream(p, std::ios::binary) << *content;
    return p;
  }

  testing_support::TempDir tmp_{"kiv-guid"};
  // Initialised from tmp_, so tmp_ has to stay declared before it.
  fs::path dir_ = tmp_.path();
};

TEST_F(MachineGuidFiles, FirstReadableNonBlankFileWins) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    std::optional<std::string> expected;
  } cases[] = {
      {"first file, trimmed", "  4c4c4544\n", "other", "4c4c4544"},
      {"first missing", std::nullopt, "\tabc\r\n", "abc"},
      {"first blank", " \n\n", "abc", "abc"},
      {"both missing", std::nullopt, std::nullopt, std::nullopt},
      {"both blank", "", "\u3000 ", std::nullopt},
      {"bytes that are not UTF-8 become U+FFFD", "a\xff" "b\n", std::nullopt, "a\ufffd" "b"},
      // Each byte of a cut-short sequence is its own U+FFFD, as machine ids kept elsewhere were derived.
      {"one U+FFFD per byte of a cut-short sequence", "a\xe1\x80z", std::nullopt, "a\ufffd\ufffdz"},
      {"oversized first file passed over", std::string(5000, 'x'), "abc", "abc"},
      {"4 KiB is still a GUID", std::string(4096, 'y'), "abc", std::string(4096, 'y')},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> paths{file("first", c.first), file("second", c.second)};
    EXPECT_EQ(read_machine_guid_from(paths), c.expected) << c.name;
    // The next case reuses both names and writes nothing for nullopt, so a leftover file would be
    // read as that case's content.
    fs::remove(paths[0]);
    fs::remove(paths[1]);
  }
  // A directory where a file is expected is unreadable, not fatal.
  std::vector<fs::path> dir_path{dir_};
  EXPECT_EQ(read_machine_guid_from(dir_path), std::nullopt);
}

// A given source's text is held to a file's form; without one the system files are read.
TEST(MachineGuidSource, AGivenSourceIsTrimmedAndTheDefaultIsTheSystemFiles) {
  const std::vector<fs::path> system_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // Read on the spot rather than fixed, so the comparison also holds on a machine that has neither
  // file.
  const auto system = read_machine_guid_from(system_files);
  EXPECT_EQ(read_machine_guid(), system);
  const struct {
    const char* what;
    std::optional<std::string> text;
    std::optional<std::string> guid;
  } cases[] = {
      {"padded", " guid-1 \n", "guid-1"},
      {"blank", " \t", std::nullopt},
      {"none", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_machine_guid([&] { return c.text; }), c.guid) << c.what;
  }
}

}  // namespace
}  // namespace kiv::platform
