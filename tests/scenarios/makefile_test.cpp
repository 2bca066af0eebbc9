// The Makefile's own behaviour, with its build step left out (make -o build): what a bare `make` prints and
// the status of `make bench` over stand-in benchmark programs.
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Made {
  int status = -1;
  std::string out;
};

Made make(const std::string& args) {
  const std::string cmd = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C '" KIV_SOURCE_DIR
                          "' " + args + " 2>&1";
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
  for (const char* target : {"make run ", "make test ", "make test-sanitize ", "make bench "})
    EXPECT_NE(m.out.find(target), std::string::npos) << target << "\n" << m.out;
}

class MakeBench : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "kiv-make-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::create_directories(dir_ / "bench");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void program(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bench" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  Made bench() { return make("-o build bench BUILD='" + dir_.string() + "'"); }
  std::filesystem::path dir_;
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

}  // namespace
