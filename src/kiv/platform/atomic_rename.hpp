// Replacing rename: rename(2) moves a file over an existing target atomically. The errors a caller may retry
// are the transient refusals EACCES, EPERM and EBUSY.
#pragma once

#include <filesystem>

#include "kiv/base/io_error.hpp"

namespace kiv::platform {

IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether an error of rename_replace is worth another attempt.
bool is_retryable_rename_errno(int code);

}  // namespace kiv::platform
