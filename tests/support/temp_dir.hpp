// A fresh directory for one test's (or benchmark's) files, under TMPDIR (else /tmp), removed with everything in
// it when the object goes, unless it was kept for a look afterwards.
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
    if (path_.empty() || kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})), kept_(other.kept_) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A subdirectory `name` only the owner may enter (as a runtime directory must be), made when missing.
  std::filesystem::path private_subdir(std::string_view name) const {
    const auto dir = path_ / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
  }

  // Leaves the directory in place when the object goes (a failed test's files, for inspection).
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace kiv::testing_support
