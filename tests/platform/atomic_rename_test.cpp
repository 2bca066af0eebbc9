/*
 * Checks that renaming a file over an existing one leaves only the new content, and which errno
 * values count as worth another try.
 */
#include "kiv/platform/atomic_rename.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicRename, ReplacesAnExistingTarget) {
  fs::path dir = fs::temp_directory_path() / fmt::format("kiv-rename-test-{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "from") << "new";
  std::ofstream(dir / "to") << "old";
  ASSERT_TRUE(rename_replace(dir / "from", dir / "to"));
  EXPECT_FALSE(fs::exists(dir / "from"));
  std::ifstream in(dir / "to");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  // The first rename consumed `from`, so the same call now has no source: the raw ENOENT and its
  // mapped kind must both come through.
  auto missing = rename_replace(dir / "from", dir / "to");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  fs::remove_all(dir);
}

TEST(AtomicRename, RetryableErrors) {
  // Permission and busy errors may pass, so they allow a retry; a missing source or another
  // filesystem (EXDEV) stays as it is.
  const std::pair<int, bool> cases[] = {{EACCES, true}, {EPERM, true},  {EBUSY, true},  {ENOENT, false},
                                        {EIO, false},   {EPIPE, false}, {EXDEV, false}, {EISDIR, false}};
  for (const auto& [code, retry] : cases) EXPECT_EQ(is_retryable_rename_errno(code), retry) << code;
}

}  // namespace
}  // namespace kiv::platform
