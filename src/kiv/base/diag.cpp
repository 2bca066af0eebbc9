#include "kiv/base/diag.hpp"

#include <unistd.h>

#include <mutex>

#include "kiv/base/env.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv {

void diag_line(std::string_view line) {
  static std::mutex mu;
  std::string out(line);
  out.push_back('\n');
  std::lock_guard lock(mu);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string short_id(std::string_view id) {
  return std::string(utf8_prefix(id, 8)) + "\u2026";
}

bool wedge_trace_enabled() {
  static const bool enabled = env_get_os("KIV_WEDGE_TRACE").has_value();
  return enabled;
}

}  // namespace kiv
