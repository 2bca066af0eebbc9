/*
 * Makes one rename attempt, turning a failure into an error that names both paths, and tells
 * callers which errno values merit a retry of their own.
 */
#include "kiv/platform/atomic_rename.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace kiv::platform {

IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return last_os_error(fmt::format("rename {} to {}", from.string(), to.string()));
  return {};
}

bool is_retryable_rename_errno(int code) { return code == EACCES || code == EPERM || code == EBUSY; }

}  // namespace kiv::platform
