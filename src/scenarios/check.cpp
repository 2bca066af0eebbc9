#include "scenarios/check.hpp"

namespace kiv::scenarios {

void fail(std::string message) { throw ScenarioFailure{std::move(message)}; }

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string assertion_report(std::string_view message, std::string_view left, std::string_view right) {
  std::string head = message.empty() ? "assertion `left == right` failed"
                                     : fmt::format("assertion `left == right` failed: {}", message);
  return fmt::format("{}\n  left: {}\n right: {}", head, left, right);
}

}  // namespace kiv::scenarios
