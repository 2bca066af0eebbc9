#include "kiv/json/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "kiv/json/base64_wide.hpp"

namespace kiv::json {
namespace {

static_assert(std::endian::native == std::endian::little, "the word tables assume little-endian stores");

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

// Two symbols for each 12-bit half of a group, in memory order.
constexpr std::array<uint16_t, 4096> make_pairs() {
  std::array<uint16_t, 4096> t{};
  for (size_t i = 0; i < 4096; ++i)
    t[i] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[i >> 6]) |
                                 (static_cast<uint8_t>(kAlphabet[i & 63]) << 8));
  return t;
}
constexpr auto kPairs = make_pairs();

// Decoding tables: symbol k of a group contributes its six bits at their place in the group's three
// bytes, read as a little-endian word; a non-symbol gives kDecBad.
constexpr uint32_t kDecBad = 0xFF000000u;
constexpr std::array<uint32_t, 256> make_dec(int k) {
  std::array<uint32_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    const uint32_t v = kTable[c];
    if (v == kInvalid) {
      t[c] = kDecBad;
      continue;
    }
    const uint32_t group = v << (18 - 6 * k);  // big-endian 24-bit group value
    t[c] = ((group >> 16) & 0xFF) | (group & 0xFF00) | ((group & 0xFF) << 16);
  }
  return t;
}
constexpr auto kDec0 = make_dec(0);
constexpr auto kDec1 = make_dec(1);
constexpr auto kDec2 = make_dec(2);
constexpr auto kDec3 = make_dec(3);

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

size_t b64_encoded_len(size_t n) { return (n + 2) / 3 * 4; }

void b64_encode_to(std::span<const uint8_t> bytes, char* out) {
  const uint8_t* in = bytes.data();
  const size_t whole = bytes.size() / 3 * 3;
  size_t i = detail::encode_wide(in, whole, out);
  out += i / 3 * 4;
  for (; i < whole; i += 3, out += 4) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, &kPairs[n >> 12], 2);
    std::memcpy(out + 2, &kPairs[n & 0xFFF], 2);
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const uint32_t n = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  out[0] = kAlphabet[(n >> 18) & 63];
  out[1] = kAlphabet[(n >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  out[3] = '=';
}

std::string b64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  const size_t len = b64_encoded_len(bytes.size());
  // GCC 12 hands the operation the new capacity, not the length asked for.
  out.resize_and_overwrite(len, [&](char* p, size_t) {
    b64_encode_to(bytes, p);
    return len;
  });
  return out;
}

bool b64_alphabet_only(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool ok = true;
  size_t i = detail::alphabet_wide(p, text.size(), ok);
  for (; i < text.size(); ++i) ok &= kTable[p[i]] != kInvalid || p[i] == kPad;
  return ok;
}

std::string b64_encode(std::string_view bytes) {
  return b64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The error that wins when several apply follows a fixed order: a bad trailing byte of a text whose length
// leaves one symbol over, then bad symbols in text order, then the final group's length, padding and
// surplus bits.
std::expected<std::vector<uint8_t>, Base64Error> b64_decode(std::string_view text) {
  std::vector<uint8_t> out;
  if (auto r = b64_decode_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, Base64Error> b64_decode_into(std::string_view text, std::vector<uint8_t>& out) {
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

  // Room for the tail's bytes too, so that appending them never moves what was decoded. Resized without a
  // clear first: a buffer that held about as much before initialises none of what is overwritten anyway.
  out.reserve(body / 4 * 3 + 3);
  out.resize(body / 4 * 3);
  uint8_t* o = out.data();
  // Each group's three bytes land in the low three bytes of one word; a bad symbol sets the top byte.
  // Words are stored whole (one byte past the group), so the last group goes through the three-byte store.
  uint32_t seen = 0;
  size_t i = detail::decode_wide(in, body, o);
  o += i / 4 * 3;
  for (; i + 8 <= body; i += 4, o += 3) {
    const uint32_t w = kDec0[in[i]] | kDec1[in[i + 1]] | kDec2[in[i + 2]] | kDec3[in[i + 3]];
    seen |= w;
    std::memcpy(o, &w, 4);
  }
  for (; i < body; i += 4, o += 3) {
    const uint32_t w = kDec0[in[i]] | kDec1[in[i + 1]] | kDec2[in[i + 2]] | kDec3[in[i + 3]];
    seen |= w;
    std::memcpy(o, &w, 3);
  }
  if (seen & kDecBad) {
    for (size_t k = 0; k < body; ++k)
      if (kTable[in[k]] == kInvalid) return symbol_error(k, in[k]);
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
  return {};
}

}  // namespace kiv::json
