// Test support for the store: a fresh data home per test (KIV_HOME set through the locked environment and
// restored afterwards), saved and restored environment variables, and small file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

}  // namespace kiv::store::testing
