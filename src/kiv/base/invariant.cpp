/*
 * Throws broken invariants and reports them as one diagnostic line; a failure while reporting is
 * swallowed because the reporter is noexcept.
 */
#include "kiv/base/invariant.hpp"

#include <exception>

#include "kiv/base/diag.hpp"

namespace kiv {

void broken_invariant(std::string message) { throw BrokenInvariant(std::move(message)); }

void report_broken_invariant(std::string_view where, std::string_view message) noexcept {
  try {
    diag_line(fmt::format("BROKEN_INVARIANT: {}: {}", where, message));
  } catch (...) {
  }
}

}  // namespace kiv
