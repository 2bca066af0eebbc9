// Test support for the store: a fresh data home per test (KIV_HOME set through the locked environment and
// restored afterwards), saved and restored environment variables, and small file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace kiv::store::testing {

namespace fs = std::filesystem;

// Restores the named variables to what they were when the guard was made.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) saved_.push_back(env_get_os(n));
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i]) env_set(names_[i], *saved_[i]);
      else env_unset(names_[i]);
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

// A fresh data home for one test.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest() : env_({"KIV_HOME", "KIV_REGISTRY_BUSY_TIMEOUT_MS", "COMPUTERNAME"}) {
    env_set("KIV_HOME", home_.path().string());
  }
  const fs::path& home() const { return home_.path(); }

 private:
  EnvGuard env_;
  testing_support::TempDir home_{"kiv-store-test"};
};

// Made as the stores make theirs: missing directories 0700, the file 0600.
inline void write_file(const fs::path& path, std::string_view bytes) {
  std::vector<fs::path> missing;
  for (fs::path at = path.parent_path(); !at.empty() && !fs::exists(at); at = at.parent_path()) missing.push_back(at);
  fs::create_directories(path.parent_path());
  for (const auto& dir : missing) fs::permissions(dir, fs::perms::owner_all);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Runs `body(i)` in `n` forked children at once (they wait on a pipe for the start) and gives back what each
// returned, in order; a child that did not end well gives "<child failed>". Fork before any thread starts.
template <class Body>
std::vector<std::string> run_forked(int n, Body body) {
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < n; ++i) {
    int out[2];
    if (::pipe(out) != 0) break;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      (void)::read(go[0], &c, 1);
      const std::string result = body(i);
      const bool written = ::write(out[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
      ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    if (child < 0) {
      ::close(out[0]);
      break;
    }
    children.emplace_back(child, out[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  std::vector<std::string> results;
  for (auto [child, fd] : children) {
    std::string text;
    char buf[4096];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    ::close(fd);
    int status = 0;
    const bool ok = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    results.push_back(ok ? text : "<child failed>");
  }
  return results;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a directory, sorted.
inline std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using testing_support::StderrCapture;

// The lines of `text` that start with `tag`.
inline std::vector<std::string> lines_with(const std::string& text, std::string_view tag) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(tag)) out.push_back(line);
  return out;
}

// A machine with no GUID, for machine_id: the id then comes from the identity file.
inline std::optional<std::string> no_machine_guid() { return std::nullopt; }

}  // namespace kiv::store::testing
