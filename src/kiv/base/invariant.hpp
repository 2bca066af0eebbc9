// Broken invariants: conditions a sound machine never shows. They are thrown, never returned, and end only
// the thread, task or scenario they happen in. The type deliberately does not derive from std::exception so
// that ordinary error handling cannot swallow it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kiv {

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
