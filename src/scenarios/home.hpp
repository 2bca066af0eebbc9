// Process-wide scenario state: the one data home (a temporary directory made by the first scenario that needs
// it, exported once as KIV_HOME, never removed), unique names from one shared counter, and scenario temporary
// directories that are removed when dropped. ensure_home serialises its initialisation on one mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/base/io_error.hpp"

namespace kiv::scenarios {

// Makes sure the data home exists and KIV_HOME names it; fails the scenario ("temp dir: ...") otherwise.
void ensure_home();

// The next value of the process-wide name counter (shared by uniq_name and the socket names of nodes).
uint32_t next_name_seq();

// "{prefix}-{pid}-{n}": never returned twice in this process.
std::string uniq_name(std::string_view prefix);

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it when dropped (errors ignored).
class TempDir {
 public:
  static IoResult<TempDir> create(std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory on disk: the path is returned and the handle no longer removes it.
  std::filesystem::path keep();

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kiv::scenarios
