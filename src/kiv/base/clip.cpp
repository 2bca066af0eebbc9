/*
 * Finds the cut by stepping over code points, so the limit counts characters, not bytes, and no
 * character is split.
 */
#include "kiv/base/clip.hpp"

#include "kiv/base/utf8.hpp"

namespace kiv {

std::string clip_text(std::string_view text, size_t chars) {
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < text.size(); ++n) (void)utf8_next(text, pos);
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

}  // namespace kiv
