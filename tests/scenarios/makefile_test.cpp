// The Makefile's own behaviour, with its build step left out (make -o build): what a bare `make` prints, the
// status of `make bench` over stand-in benchmark programs, and what `make run` prints over a stand-in CMake tree;
// and what scripts/install-deps would install for each command on a machine that has nothing.
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace {

struct Made {
  int status = -1;
  std::string out;
};

// `flags` are the top make's own; the sub-makes inherit them.
Made make(const std::string& args, const std::string& flags = "-s --no-print-directory") {
  const std::string cmd =
      "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make " + flags + " -C '" KIV_SOURCE_DIR "' " + args + " 2>&1";
  Made m;
  FILE* p = ::popen(cmd.c_str(), "re");
  if (!p) return m;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) m.out.append(buf, n);
  const int status = ::pclose(p);
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return m;
}

TEST(Makefile, BareMakeListsTheTargets) {
  auto m = make("");
  EXPECT_EQ(m.status, 0) << m.out;
  for (const char* named : {"make run ", "make test ", "make test-sanitize ", "make bench ", "JOBS=", "BUILD="})
    EXPECT_NE(m.out.find(named), std::string::npos) << named << "\n" << m.out;
}

class MakeInTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "bench");
  }
  void script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  kiv::testing_support::TempDir tmp_{"kiv-make-test"};
  std::filesystem::path dir_ = tmp_.path();
};

class MakeBench : public MakeInTempDir {
 protected:
  void program(const std::string& name, const std::string& body) { script(dir_ / "bench" / name, body); }
  Made bench() { return make("-o build bench BUILD='" + dir_.string() + "'"); }
};

TEST_F(MakeBench, FailsWhenABenchmarkFailsAndStillRunsTheOthers) {
  struct Case {
    const char* name;
    const char* second;
    bool passes;
  } cases[] = {
      {"all pass", "echo ran-b", true},
      {"one exits 1", "echo ran-b; exit 1", false},
      {"one dies of a signal", "echo ran-b; kill -SEGV $$", false},
  };
  for (const auto& c : cases) {
    program("kiv-bench-a", "echo ran-a");
    program("kiv-bench-b", c.second);
    program("kiv-bench-c", "echo ran-c");
    auto m = bench();
    EXPECT_EQ(m.status == 0, c.passes) << c.name << "\n" << m.out;
    for (const char* ran : {"ran-a", "ran-b", "ran-c"}) EXPECT_NE(m.out.find(ran), std::string::npos) << c.name;
  }
}

TEST_F(MakeBench, FailsWhenThereIsNoBenchmark) {
  auto m = bench();
  EXPECT_NE(m.status, 0) << m.out;
}

// CMake's Makefile generator runs make within make; their directory lines would bury the stage lines. The top
// make gets no flags of its own here, as from a shell.
TEST_F(MakeInTempDir, RunPrintsItsStagesWithoutTheSubMakesDirectoryLines) {
  std::ofstream(dir_ / "CMakeLists.txt") << "cmake_minimum_required(VERSION 3.20)\nproject(standin NONE)\n"
                                            "add_custom_target(kiv-scenarios COMMAND echo built-standin)\n";
  const auto build = dir_ / "build";
  const std::string configure = "cmake -S '" + dir_.string() + "' -B '" + build.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(configure.c_str()), 0);
  script(build / "src" / "scenarios" / "kiv-scenarios", "echo ran-standin");
  auto m = make("-o configure-run run BUILD='" + build.string() + "'", "");
  EXPECT_EQ(m.status, 0) << m.out;
  for (const char* line : {"== build", "built-standin", "== run kiv-scenarios", "ran-standin"})
    EXPECT_NE(m.out.find(line), std::string::npos) << line << "\n" << m.out;
  EXPECT_EQ(m.out.find("]: Entering directory"), std::string::npos) << m.out;
}

// A machine with no package installed (dpkg-query knows none) and no cargo of its own: `make run` installs what
// the scenario runner builds with, and only `make test` adds what the suites, benchmarks and interop peer use.
TEST_F(MakeInTempDir, RunInstallsOnlyWhatTheScenarioRunnerNeeds) {
  // Its PATH holds only what the script runs besides: no cargo wherever this machine keeps one.
  script(dir_ / "bin" / "dpkg-query", "exit 1");
  for (const char* tool : {"bash", "grep", "id"}) {
    const std::string found = std::string("command -v ") + tool + " > '" + (dir_ / "found").string() + "'";
    ASSERT_EQ(std::system(found.c_str()), 0) << tool;
    std::string path;
    std::getline(std::ifstream(dir_ / "found"), path);
    std::filesystem::create_symlink(path, dir_ / "bin" / tool);
  }
  const std::string runner = "build-essential cmake pkg-config libsqlite3-dev nlohmann-json3-dev libfmt-dev "
                             "libsodium-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libasio-dev";
  const std::string tests = " libgtest-dev libgmock-dev libbenchmark-dev iproute2 librust-quinn-dev "
                            "librust-rustls-dev librust-ring-dev librust-tokio-dev cargo rustc";
  struct Case {
    const char* target;  // the Makefile target whose install-deps line is run
    std::string wanted;
  } cases[] = {{"run", runner}, {"test", runner + tests}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The recipe line make would run for the target's packages, run with --dry-run on the bare machine.
    auto recipe = make(std::string("-n ") + c.target, "");
    const size_t at = recipe.out.find("scripts/install-deps");
    ASSERT_NE(at, std::string::npos) << recipe.out;
    const std::string line = recipe.out.substr(at, recipe.out.find('\n', at) - at);
    const std::string cmd = "cd '" KIV_SOURCE_DIR "' && env PATH='" + (dir_ / "bin").string() + "' HOME='" +
                            dir_.string() + "' " + line + " --dry-run 2>&1";
    Made m;
    FILE* p = ::popen(cmd.c_str(), "re");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) m.out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << m.out;
    EXPECT_EQ(m.out, c.wanted + "\n");
  }
}

}  // namespace
