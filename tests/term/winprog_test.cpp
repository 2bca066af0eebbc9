/*
 * Checks how a typed program name becomes a command line. Table cases run the lookup under Windows
 * rules against an in-memory set of files, so they need neither a Windows host nor real files, and
 * then turn the result into the command and arguments to start. Separate tables pin down how the
 * name and the two search lists are split, since the lookup depends on those parts. The last
 * fixture goes through the whole path, with real files and a changed PATH and PATHEXT.
 */
#include "kiv/term/winprog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "support/temp_dir.hpp"

namespace kiv::term {
namespace {

// A case-insensitive set of files, as a Windows volume answers.
FileProbe windows_files(std::set<std::string> files) {
  // Goes through unsigned char because tolower is undefined for a negative char.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::set<std::string> folded;
  for (const auto& f : files) folded.insert(lower(f));
  // Captures both by value: the probe is called after this function has returned.
  return [folded, lower](const std::string& p) { return folded.contains(lower(p)); };
}

TEST(WinprogTest, WindowsLookupCases) {
  const std::vector<std::string> ab = {"C:\\a", "C:\\b"};
  const std::vector<std::string> default_ext = parse_pathext(std::nullopt);
  // Directory order beats extension order: with tool.CMD in C:\a and tool.EXE in C:\b, the batch
  // file wins although .EXE comes before .CMD in the list. A text with an extension of its own is
  // kept as typed, so run.PS1 resolves with no files at all and app.beta ignores app.beta.EXE. A
  // text with a directory part, such as bin\tool, is not looked for in the search directories.
  struct Case {
    const char* text;
    std::vector<std::string> dirs;
    std::vector<std::string> exts;
    std::set<std::string> files;
    ProgramKind want;
    ResolvedCommand command;
  } cases[] = {
      {"tool", ab, default_ext, {"C:\\b\\tool.EXE", "C:\\a\\tool.CMD"}, ProgramKind::batch("C:\\a\\tool.CMD"),
       {"cmd.exe", {"/d", "/c", "C:\\a\\tool.CMD"}}},
      {"tool", ab, default_ext, {"C:\\a\\tool"}, ProgramKind::exe("C:\\a\\tool"), {"C:\\a\\tool", {}}},
      {"run.PS1", ab, default_ext, {}, ProgramKind::power_shell("run.PS1"),
       {"powershell.exe", {"-NoProfile", "-File", "run.PS1"}}},
      {"app.beta", ab, default_ext, {"C:\\a\\app.beta.EXE"}, ProgramKind::exe("app.beta"), {"app.beta", {}}},
      {".hidden", ab, default_ext, {"C:\\b\\.hidden.EXE"}, ProgramKind::exe("C:\\b\\.hidden.EXE"),
       {"C:\\b\\.hidden.EXE", {}}},
      // The candidate keeps the case of the PATHEXT entry; the volume finds tool.bat under it.
      {"bin\\tool", ab, default_ext, {"bin\\tool.bat", "C:\\a\\tool.EXE"}, ProgramKind::batch("bin\\tool.BAT"),
       {"cmd.exe", {"/d", "/c", "bin\\tool.BAT"}}},
      {"bin\\tool", ab, default_ext, {"C:\\a\\tool.EXE"}, ProgramKind::not_found(), {"bin\\tool", {}}},
      {"tool", ab, {}, {"C:\\a\\tool.EXE", "C:\\b\\tool"}, ProgramKind::exe("C:\\b\\tool"), {"C:\\b\\tool", {}}},
      {"tool", ab, default_ext, {}, ProgramKind::not_found(), {"tool", {}}},
      {"script", {"C:\\s\\"}, {".Ps1"}, {"C:\\s\\script.Ps1"}, ProgramKind::power_shell("C:\\s\\script.Ps1"),
       {"powershell.exe", {"-NoProfile", "-File", "C:\\s\\script.Ps1"}}},
      {"x.", ab, default_ext, {}, ProgramKind::exe("x."), {"x.", {}}},
  };
  for (const auto& c : cases) {
    ProgramKind got = lookup_program(c.text, c.dirs, c.exts, windows_files(c.files), PathRules::windows());
    EXPECT_EQ(got, c.want) << c.text << " got " << got.path;
    // The typed text is passed along for the not-found case, where it becomes the command itself:
    // tool gives tool with no arguments.
    EXPECT_EQ(command_for(got, c.text), c.command) << c.text;
  }
}

TEST(WinprogTest, TextParts) {
  struct Case {
    const char* text;
    const char* name;
    std::optional<std::string> dir;
    // No value means no extension, while an empty string means the name ends in a dot. A leading
    // dot does not start an extension, nor does a dot in a directory (a/b.c/d). The extension
    // comes back in lower case: .a.TXT gives txt.
    std::optional<std::string> ext;
  } cases[] = {
      {"pwsh", "pwsh", std::nullopt, std::nullopt},
      {"tools\\build", "build", "tools", std::nullopt},
      {"C:\\scripts\\run.ps1", "run.ps1", "C:\\scripts", "ps1"},
      {"a/b.c/d", "d", "a/b.c", std::nullopt},
      {".profile", ".profile", std::nullopt, std::nullopt},
      {".a.TXT", ".a.TXT", std::nullopt, "txt"},
      {"end.", "end.", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name_part(c.text), c.name) << c.text;
    auto d = dir_part(c.text);
    EXPECT_EQ(d ? std::optional<std::string>(std::string(*d)) : std::nullopt, c.dir) << c.text;
    EXPECT_EQ(explicit_extension(c.text), c.ext) << c.text;
  }
}

TEST(WinprogTest, PathextAndPathLists) {
  // An absent PATHEXT gives the four defaults, but one that is set and empty gives no extensions.
  EXPECT_EQ(parse_pathext(std::nullopt), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
  // Entries are trimmed, gain a missing dot and keep their case; empty ones are dropped.
  EXPECT_EQ(parse_pathext("exe; .Bat ;;"), (std::vector<std::string>{".exe", ".Bat"}));
  EXPECT_EQ(parse_pathext(""), std::vector<std::string>{});

  EXPECT_EQ(split_path_list(std::nullopt, PathRules::windows()), std::vector<std::string>{});
  // Quotes shield a separator and are then removed. Unlike in PATHEXT, an empty entry stays in the
  // list.
  EXPECT_EQ(split_path_list("C:\\a;\"C:\\b;c\";;x", PathRules::windows()),
            (std::vector<std::string>{"C:\\a", "C:\\b;c", "", "x"}));
  EXPECT_EQ(split_path_list("/usr/bin::/bin", PathRules::posix()),
            (std::vector<std::string>{"/usr/bin", "", "/bin"}));
  // Under POSIX rules a quote is an ordinary character of the path.
  EXPECT_EQ(split_path_list("/a\"b", PathRules::posix()), (std::vector<std::string>{"/a\"b"}));
}

class ResolveOnDiskTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // changes.
  void SetUp() override {
    saved_path_ = env_get_os("PATH");
    saved_ext_ = env_get_os("PATHEXT");
  }
  void TearDown() override {
    if (saved_path_) env_set("PATH", *saved_path_);
    if (saved_ext_) env_set("PATHEXT", *saved_ext_);
    else env_unset("PATHEXT");
  }
  void touch(const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
  }
  // Must stay above dir_, whose initialiser reads its path; members are initialised in declaration
  // order.
  testing_support::TempDir tmp_{"kiv-winprog"};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<std::string> saved_path_, saved_ext_;
};

TEST_F(ResolveOnDiskTest, PosixRulesSearchDirectoryFirst) {
  touch(dir_ / "a" / "tool.CMD");
  touch(dir_ / "b" / "tool.EXE");
  touch(dir_ / "b" / "plain");
  std::filesystem::create_directories(dir_ / "a" / "plain");  // a directory never matches
  env_set("PATH", (dir_ / "a").string() + ":" + (dir_ / "b").string());
  // With PATHEXT unset the defaults apply, so tool.CMD and tool.EXE are both candidates and the
  // order of the directories decides.
  env_unset("PATHEXT");
  EXPECT_EQ(resolve_program("tool"), (ResolvedCommand{"cmd.exe", {"/d", "/c", (dir_ / "a" / "tool.CMD").string()}}));
  EXPECT_EQ(resolve_program("plain"), (ResolvedCommand{(dir_ / "b" / "plain").string(), {}}));
  EXPECT_EQ(resolve_program("sh.nothing"), (ResolvedCommand{"sh.nothing", {}}));
  EXPECT_EQ(resolve_program("missing"), (ResolvedCommand{"missing", {}}));
}

}  // namespace
}  // namespace kiv::term
