#include "kiv/store/machine_id.hpp"

#include "kiv/platform/machine_guid.hpp"
#include "kiv/store/perch.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class MachineIdFile : public testing::TempHomeTest {};

TEST_F(MachineIdFile, GuidWinsAndTheFileIsNotTouched) {
  EXPECT_EQ(machine_id([] { return std::optional<std::string>(" g "); }),
            "046cf25e0a6016feecc2db299dc4d2df85391f159e9f4236cc5ad6fac6c1038b");
  EXPECT_FALSE(fs::exists(identity_dir()));
}

TEST_F(MachineIdFile, WithoutAGuidTheFileIsCreatedOnceAndKept) {
  auto first = machine_id(testing::no_machine_guid);
  ASSERT_TRUE(first.has_value());
  const std::string text = read_file(machine_id_path());
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*first, kiv::proto::machine_id_from_guid(text));
  EXPECT_EQ(machine_id(testing::no_machine_guid), first);
  EXPECT_EQ(read_file(machine_id_path()), text);
}

TEST_F(MachineIdFile, AFileThereIsUsedTrimmedOrKeptAndReported) {
  struct Case {
    const char* what;
    std::string content;
    const char* line;  // the MACHINE_ID_UNREADABLE line's text after the path, or none when the text is used
  } cases[] = {
      {"text with a line end", "abc\n", nullptr},
      {"blank", " \n\t", " is blank and is kept as it is"},
      {"empty", "", " is blank and is kept as it is"},
      {"a stray byte that is not UTF-8", "0123abc\xff",
       " cannot be read and is kept as it is: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(machine_id_path(), c.content);
    testing::StderrCapture err;
    auto id = machine_id(testing::no_machine_guid);
    EXPECT_EQ(read_file(machine_id_path()), c.content) << c.what;
    const auto lines = testing::lines_with(err.text(), "MACHINE_ID_UNREADABLE:");
    if (c.line) {
      EXPECT_FALSE(id.has_value()) << c.what;
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0], fmt::format("MACHINE_ID_UNREADABLE: {}{}", machine_id_path().string(), c.line));
    } else {
      EXPECT_EQ(id, "6fbbe665c96a4bbf8c355f87cd523ec761fd48605d3524264c701fde5ccb2c94") << c.what;
      EXPECT_TRUE(lines.empty()) << c.what;
    }
  }
}

TEST_F(MachineIdFile, AbsentWhenTheIdentityDirectoryCannotBeMade) {
  write_file(home() / "identity", "a file where the directory belongs");
  EXPECT_FALSE(machine_id(testing::no_machine_guid).has_value());
}

}  // namespace
}  // namespace kiv::store
