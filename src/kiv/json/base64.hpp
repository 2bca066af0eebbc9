// Base64 of every `data_b64` key: the standard alphabet with "=" padding. Encoding always pads; decoding
// accepts only canonical text (exact padding, zero surplus bits in the last symbol, no blanks or line breaks),
// and its four error texts reach clients inside error replies, so they are fixed. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::json {

struct Base64Error {
  enum Kind {
    InvalidSymbol,      // "Invalid symbol {byte}, offset {offset}."
    InvalidLength,      // "Invalid input length: {length}"
    InvalidLastSymbol,  // "Invalid last symbol {byte}, offset {offset}."
    InvalidPadding,     // "Invalid padding"
  };
  Kind kind = InvalidPadding;
  uint8_t byte = 0;
  size_t offset = 0;  // the symbol's offset; for InvalidLength the length reported

  std::string to_string() const;
  bool operator==(const Base64Error&) const = default;
};

std::string b64_encode(std::span<const uint8_t> bytes);
// The encoded length of n bytes, and the encoding written to out (which holds b64_encoded_len bytes).
size_t b64_encoded_len(size_t n);
void b64_encode_to(std::span<const uint8_t> bytes, char* out);
// Whether every character of text is a symbol of the alphabet or "=" (says nothing about the layout).
bool b64_alphabet_only(std::string_view text);
std::string b64_encode(std::string_view bytes);
std::expected<std::vector<uint8_t>, Base64Error> b64_decode(std::string_view text);
// The same decoded into `out`, whose storage is reused; on an error its contents are unspecified.
std::expected<void, Base64Error> b64_decode_into(std::string_view text, std::vector<uint8_t>& out);

}  // namespace kiv::json
