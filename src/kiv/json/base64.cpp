#include "kiv/json/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace kiv::json {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::unexpected<Base64Error> symbol_error(size_t offset, uint8_t byte) {
  return std::unexpected(Base64Error{Base64Error::InvalidSymbol, byte, offset});
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case InvalidSymbol: return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case InvalidLength: return fmt::format("Invalid input length: {}", offset);
    case InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case InvalidPadding: return "Invalid padding";
  }
  return "Invalid padding";
}

std::string b64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  const size_t whole = bytes.size() / 3;
  out.resize(whole * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string b64_encode(std::string_view bytes) {
  return b64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The error that wins when several apply follows a fixed order: a bad trailing byte of a text whose length
// leaves one symbol over, then bad symbols in text order, then the final group's length, padding and
// surplus bits.
std::expected<std::vector<uint8_t>, Base64Error> b64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  const size_t rem = len % 4;
  if (rem == 1) {
    const uint8_t last = in[len - 1];
    if (last != kPad && kTable[last] == kInvalid) return symbol_error(len - 1, last);
  }
  // Every complete group but the last is plain symbols; the last (or the incomplete tail) may hold padding.
  size_t body = len - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::vector<uint8_t> out(body / 4 * 3);
  uint8_t* o = out.data();
  for (size_t i = 0; i < body; i += 4) {
    const uint8_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    if ((a | b | c | d) & 0xC0) {  // only kInvalid has the top bits set
      for (size_t k = 0; k < 4; ++k)
        if (kTable[in[i + k]] == kInvalid) return symbol_error(i + k, in[i + k]);
    }
    const uint32_t n = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    *o++ = static_cast<uint8_t>(n >> 16);
    *o++ = static_cast<uint8_t>(n >> 8);
    *o++ = static_cast<uint8_t>(n);
  }

  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t pads = 0;
  size_t first_pad = 0;
  uint8_t last_symbol = 0;
  for (size_t k = 0; body + k < len; ++k) {
    const uint8_t b = in[body + k];
    if (b == kPad) {
      if (k < 2) return symbol_error(body + k, b);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return symbol_error(body + first_pad, kPad);
    const uint8_t v = kTable[b];
    if (v == kInvalid) return symbol_error(body + k, b);
    last_symbol = b;
    morsels[count++] = v;
  }
  if (len > 0 && count < 2) return std::unexpected(Base64Error{Base64Error::InvalidLength, 0, body + count});
  if ((pads + count) % 4 != 0) return std::unexpected(Base64Error{Base64Error::InvalidPadding, 0, 0});

  const size_t tail_bytes = count * 6 / 8;
  const uint32_t n = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                     (uint32_t{morsels[3]} << 8);
  const uint32_t surplus = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if ((n & surplus) != 0)
    return std::unexpected(Base64Error{Base64Error::InvalidLastSymbol, last_symbol, body + count - 1});
  for (size_t k = 0; k < tail_bytes; ++k) out.push_back(static_cast<uint8_t>(n >> (24 - 8 * k)));
  return out;
}

}  // namespace kiv::json
