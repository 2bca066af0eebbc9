// A fresh directory for one test's files, under TMPDIR (else /tmp), removed with everything in it when the
// object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace kiv::testing_support {

class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made (a fixture's SetUp then fails the test).
  explicit TempDir(std::string_view prefix = "kiv-test") {
    const char* base = ::getenv("TMPDIR");
    std::string templ = (std::filesystem::path(base && *base ? base : "/tmp") / prefix).string() + "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ + " failed");
    path_ = templ;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kiv::testing_support
