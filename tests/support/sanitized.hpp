// Whether this build runs under ASan or ThreadSanitizer: their allocators keep what is freed out of reuse (a
// quarantine, shadow memory), so a process's RSS says nothing of what the code itself holds there.
#pragma once

namespace kiv::testing_support {

constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

}  // namespace kiv::testing_support
