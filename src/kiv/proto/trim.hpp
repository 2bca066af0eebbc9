// Internal to proto: the Unicode white-space trim, safe on bytes that are not UTF-8 (those are trimmed of
// ASCII white space only, so peer input can never push the decoder past the end).
#pragma once

#include <string_view>

#include "kiv/base/utf8.hpp"

namespace kiv::proto {

inline std::string_view trim_white_space(std::string_view text) {
  if (is_valid_utf8(text)) return trim_unicode(text);
  constexpr std::string_view ascii = " \t\n\v\f\r";
  size_t start = text.find_first_not_of(ascii);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(ascii) - start + 1);
}

}  // namespace kiv::proto
