/*
 * Reads and changes the process environment under one mutex, which protects only code that goes
 * through these functions. Each typed getter narrows the result of the one before it: raw bytes,
 * then valid UTF-8, then nonempty text or a number. Absent and rejected values both come back as
 * nullopt.
 */
#include "kiv/base/env.hpp"

#include <cstdlib>
#include <mutex>

#include "kiv/base/utf8.hpp"

namespace kiv {

static std::mutex& env_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> env_get_os(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // The copy is made while the lock is held, because a later setenv or unsetenv may invalidate the
  // pointer from getenv.
  return std::string(v);
}

std::optional<std::string> env_get(std::string_view name) {
  auto v = env_get_os(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_get_nonempty(std::string_view name) {
  auto v = env_get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_env_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the next line cannot wrap: with value 1844674407370955161,
    // digit 5 still fits and digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> env_get_u64(std::string_view name) {
  auto v = env_get(name);
  if (!v) return std::nullopt;
  return parse_env_u64(*v);
}

void env_set(std::string_view name, std::string_view value) {
  std::string k(name), v(value);
  std::lock_guard lock(env_mutex());
  ::setenv(k.c_str(), v.c_str(), 1);
}

void env_unset(std::string_view name) {
  std::string k(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(k.c_str());
}

}  // namespace kiv
