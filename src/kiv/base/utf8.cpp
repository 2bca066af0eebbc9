/*
 * Reads UTF-8 from string views, byte by byte and without state between calls. The validator and
 * the lossy reader each apply their own range checks, while utf8_next hands out one code point at
 * a time and is the step on which the trim and the prefix are built. Those two return views into
 * the caller's bytes, which must outlive the result.
 */
#include "kiv/base/utf8.hpp"

namespace kiv {

size_t utf8_valid_prefix(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    // Lead bytes c0 and c1 could only start overlong two-byte forms, so the range begins at c2 and
    // the overlong check after the loop needs no two-byte case.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return i;
      // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return i;
    if (cp >= 0xd800 && cp <= 0xdfff) return i;
    i += len;
  }
  return n;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

// The caller must keep pos below the size, since the first byte is read unchecked. Every return
// moves pos forward, so loops over it end.
char32_t utf8_next(std::string_view s, size_t& pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (len == 1) {
    ++pos;
    return c;
  }
  // Text that is not valid UTF-8 never makes this read past the end: a bad sequence is one U+FFFD per byte.
  if (pos + len > s.size() || c < 0xc2 || c > 0xf4) {
    ++pos;
    return 0xfffd;
  }
  char32_t cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[pos + k]);
    if ((cc & 0xc0) != 0x80) {
      ++pos;
      return 0xfffd;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  pos += len;
  return cp;
}

std::string utf8_lossy(std::string_view s, Utf8Lossy rule) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Only the second byte has a range of its own (no overlongs, surrogates or code points past U+10FFFF).
    size_t width = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) width = 2;
    else if (c == 0xe0) width = 3, lo = 0xa0;
    else if (c == 0xed) width = 3, hi = 0x9f;
    else if (c >= 0xe1 && c <= 0xef) width = 3;
    else if (c == 0xf0) width = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) width = 4;
    else if (c == 0xf4) width = 4, hi = 0x8f;
    // k counts the bytes this round consumes: 1 after a bad lead or second byte, more while
    // continuation bytes follow. For f0 9f 41 it stops at 2, and 41 is then read afresh.
    size_t k = 1;
    if (width != 0 && i + 1 < n && byte(i + 1) >= lo && byte(i + 1) <= hi) {
      k = 2;
      while (k < width && i + k < n && (byte(i + k) & 0xc0) == 0x80) ++k;
    }
    // A width of 0 never equals k, which is at least 1, so bad lead bytes take the replacement
    // branch.
    if (k == width) {
      out.append(s.substr(i, width));
    } else {
      for (size_t r = rule == Utf8Lossy::per_byte ? k : 1; r > 0; --r) out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!is_unicode_white_space(utf8_next(s, next))) break;
    start = next;
  }
  size_t end = start;
  size_t pos = start;
  while (pos < s.size()) {
    char32_t cp = utf8_next(s, pos);
    // end moves only past a code point that is kept, so inner spaces survive: " a b " gives start
    // 1 and end 4. When all is white space, end stays at start and the view is empty.
    if (!is_unicode_white_space(cp)) end = pos;
  }
  return s.substr(start, end - start);
}

std::string_view utf8_prefix(std::string_view s, size_t chars) {
  size_t pos = 0;
  for (size_t i = 0; i < chars && pos < s.size(); ++i) utf8_next(s, pos);
  return s.substr(0, pos);
}

}  // namespace kiv
