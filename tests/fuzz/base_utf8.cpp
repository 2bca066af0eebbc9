// UTF-8 validation, decoding and trimming: is_valid_utf8 against a table-driven reference, utf8_next always
// advances within the text and decodes valid text to the code points that encode back to it, the trims and
// utf8_prefix return pieces of their input that take away only what they say, and utf8_lossy's text is valid
// under both rules, the input itself when it was valid.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/proto/trim.hpp"

namespace {

using namespace kiv;

// Well-formed sequences by their lead byte's range and the second byte's allowed range.
bool ref_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 <= 0x7F) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Whether `text` is nothing but White_Space code points (valid text only).
bool all_white(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (!is_unicode_white_space(utf8_next(text, pos))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  const bool valid = is_valid_utf8(text);
  FUZZ_CHECK(valid == ref_valid(text));

  std::vector<char32_t> points;
  for (size_t pos = 0; pos < text.size();) {
    const size_t before = pos;
    points.push_back(utf8_next(text, pos));
    FUZZ_CHECK(pos > before && pos <= text.size());
  }
  if (valid) {
    std::string back;
    for (char32_t c : points) encode(back, c);
    FUZZ_CHECK(back == text);
  }

  const std::string lossy = utf8_lossy(text);
  const std::string lossy_bytes = utf8_lossy(text, Utf8Lossy::per_byte);
  FUZZ_CHECK(is_valid_utf8(lossy) && is_valid_utf8(lossy_bytes));
  FUZZ_CHECK(lossy.size() <= lossy_bytes.size());
  if (valid) FUZZ_CHECK(lossy == text && lossy_bytes == text);

  const auto trimmed = trim_unicode(text);
  FUZZ_CHECK(within(trimmed, text));
  const auto proto_trimmed = proto::trim_white_space(text);
  FUZZ_CHECK(within(proto_trimmed, text));
  if (valid) {
    FUZZ_CHECK(proto_trimmed == trimmed);
    FUZZ_CHECK(is_valid_utf8(trimmed));
    const size_t lead = trimmed.empty() ? text.size() : static_cast<size_t>(trimmed.data() - text.data());
    FUZZ_CHECK(all_white(text.substr(0, lead)));
    FUZZ_CHECK(all_white(text.substr(lead + trimmed.size())));
    FUZZ_CHECK(trim_unicode(trimmed) == trimmed);
    if (!trimmed.empty()) {
      size_t pos = 0;
      FUZZ_CHECK(!is_unicode_white_space(utf8_next(trimmed, pos)));
    }

    const size_t chars = size == 0 ? 0 : data[0] % 64;
    const auto prefix = utf8_prefix(text, chars);
    FUZZ_CHECK(text.starts_with(prefix) && prefix.data() == text.data());
    FUZZ_CHECK(is_valid_utf8(prefix));
    size_t count = 0;
    for (size_t pos = 0; pos < prefix.size(); ++count) utf8_next(prefix, pos);
    FUZZ_CHECK(count == std::min(chars, points.size()));
  }
  return 0;
}
