// Broken invariants: conditions a sound machine never shows. They are thrown, never returned, and end only
// the thread, task or scenario they happen in. The type deliberately does not derive from std::exception so
// that ordinary error handling cannot swallow it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

// Whether the walkers that recount a structure's totals and the lock-rank checks run: the CMake option
// KIV_CHECKS, on by default whatever the build type (NDEBUG says nothing about them).
#ifndef KIV_CHECKS
#define KIV_CHECKS 1
#endif

namespace kiv {

inline constexpr bool kInvariantChecks = KIV_CHECKS != 0;

class BrokenInvariant {
 public:
  explicit BrokenInvariant(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void broken_invariant(std::string message);

// Runs `body`; a broken invariant or any stray exception is reported on stderr as one line and the call
// returns normally. Every thread and task entry runs under this guard.
template <class F>
void run_guarded(std::string_view where, F&& body) noexcept;

void report_broken_invariant(std::string_view where, std::string_view message) noexcept;

template <class F>
void run_guarded(std::string_view where, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const BrokenInvariant& e) {
    report_broken_invariant(where, e.message());
  } catch (const std::exception& e) {
    report_broken_invariant(where, e.what());
  } catch (...) {
    report_broken_invariant(where, "unknown exception");
  }
}

}  // namespace kiv
