// UTF-8 validation, code point iteration, the lossy reading of bytes as UTF-8 and the trim by the Unicode
// White_Space property.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view text);
// How many bytes from the start are valid UTF-8: the offset of the first ill-formed sequence, or the size.
size_t utf8_valid_prefix(std::string_view text);

// Decodes the code point at text[pos] and advances pos; a byte that does not start a well-formed sequence
// reads as U+FFFD and advances by one, so no input makes it read past the end.
char32_t utf8_next(std::string_view text, size_t& pos);

// How utf8_lossy replaces an ill-formed subsequence.
enum class Utf8Lossy {
  per_subpart,  // one U+FFFD per maximal subpart, the usual rule
  per_byte,     // one U+FFFD per byte of it
};

// Bytes read as UTF-8, each ill-formed subsequence replaced by U+FFFD. A maximal subpart is the longest start of
// a well-formed sequence found at that point, else one byte: 61 e1 80 7a reads as "a\uFFFDz" by the usual rule
// and as "a\uFFFD\uFFFDz" per byte. Valid text comes back unchanged, and the result is always valid.
std::string utf8_lossy(std::string_view bytes, Utf8Lossy rule = Utf8Lossy::per_subpart);

// Unicode White_Space (the 25 code points of PropList.txt).
bool is_unicode_white_space(char32_t c);

// Removes leading and trailing White_Space code points (ill-formed bytes are never trimmed).
std::string_view trim_unicode(std::string_view text);

// The first `chars` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, size_t chars);

}  // namespace kiv
