/*
 * Builds the failure texts that the assertions throw; with the message "count" and the values 1
 * and 2, the report has the message on its first line and one line for each value.
 */
#include "scenarios/check.hpp"

#include "kiv/base/diag.hpp"

namespace kiv::scenarios {

void fail(std::string message) { throw ScenarioFailure{std::move(message)}; }

std::string quote_text(std::string_view text) { return debug_quote(text); }

std::string assertion_report(std::string_view message, std::string_view left, std::string_view right) {
  std::string head = message.empty() ? "assertion `left == right` failed"
                                     : fmt::format("assertion `left == right` failed: {}", message);
  return fmt::format("{}\n  left: {}\n right: {}", head, left, right);
}

}  // namespace kiv::scenarios
