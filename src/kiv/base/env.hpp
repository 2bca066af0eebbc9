// Process environment behind one lock: glibc's setenv races with getenv, and tests set variables while
// other threads read them. Values are looked up at every use, never cached by callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The raw value, present even when empty or not UTF-8.
std::optional<std::string> env_get_os(std::string_view name);
// The value when it is valid UTF-8 (a value that is not counts as unset).
std::optional<std::string> env_get(std::string_view name);
// The value when it is valid UTF-8 and not empty.
std::optional<std::string> env_get_nonempty(std::string_view name);
// A decimal unsigned number: an optional leading '+', digits only, no blanks; anything else is unset.
std::optional<uint64_t> env_get_u64(std::string_view name);

void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);

// Parses the number form env_get_u64 accepts.
std::optional<uint64_t> parse_env_u64(std::string_view text);

}  // namespace kiv
