// Base64: the wide loops and the public functions (wide blocks, then the portable loop) against a plain
// reference, both directions. The input is taken as bytes to encode and as text to decode.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/json/base64_wide.hpp"

namespace {

using namespace kiv;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(uint8_t c) {
  const auto at = kAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

std::string ref_encode(std::span<const uint8_t> in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t v = uint32_t{in[i]} << 16;
    if (n > 1) v |= uint32_t{in[i + 1]} << 8;
    if (n > 2) v |= in[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Canonical text only: a multiple of four, padding only at the end of the last group, no surplus bits.
std::optional<std::vector<uint8_t>> ref_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    size_t pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<uint8_t>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;
      v[k] = symbol_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    if (pads == 2 && (w & 0xFFFF) != 0) return std::nullopt;
    if (pads == 1 && (w & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = fuzz::as_bytes(data, size);
  const auto text = fuzz::as_text(data, size);

  // Encoding, public and reference; the decode of the encoding is the input.
  const std::string ref = ref_encode(bytes);
  const std::string enc = json::b64_encode(bytes);
  FUZZ_CHECK(enc == ref);
  FUZZ_CHECK(enc.size() == json::b64_encoded_len(size));
  auto round = json::b64_decode(enc);
  FUZZ_CHECK(round.has_value() && *round == std::vector<uint8_t>(bytes.begin(), bytes.end()));
  FUZZ_CHECK(json::b64_alphabet_only(enc));

  // The wide encoder alone: whole 24-byte blocks, each as the reference writes it.
  std::string wide_out(size / 3 * 4 + 64, '\0');
  const size_t took = json::detail::encode_wide(data, size, wide_out.data());
  FUZZ_CHECK(took % 24 == 0 && took <= size);
  FUZZ_CHECK(wide_out.compare(0, took / 3 * 4, ref, 0, took / 3 * 4) == 0);

  // Decoding the input as text, public and reference; text that decodes encodes back to itself.
  auto dec = json::b64_decode(text);
  auto ref_dec = ref_decode(text);
  FUZZ_CHECK(dec.has_value() == ref_dec.has_value());
  if (dec) {
    FUZZ_CHECK(*dec == *ref_dec);
    FUZZ_CHECK(json::b64_encode(std::span<const uint8_t>(*dec)) == text);
  } else {
    FUZZ_CHECK(!dec.error().to_string().empty());
    if (dec.error().kind != json::Base64Error::InvalidLength) FUZZ_CHECK(dec.error().offset < size);
  }

  // The wide decoder alone: whole 32-symbol blocks of plain symbols, decoded as the reference does.
  std::vector<uint8_t> wide_dec(size / 4 * 3 + 16);
  const size_t symbols = json::detail::decode_wide(data, size, wide_dec.data());
  FUZZ_CHECK(symbols % 32 == 0 && symbols <= size);
  if (symbols > 0) {
    auto prefix = ref_decode(text.substr(0, symbols));
    FUZZ_CHECK(prefix.has_value() && prefix->size() == symbols / 4 * 3);
    FUZZ_CHECK(std::equal(prefix->begin(), prefix->end(), wide_dec.begin()));
  }

  // The alphabet check, wide blocks and public, against the plain one.
  bool ref_alpha = true;
  for (uint8_t c : bytes) ref_alpha &= c == '=' || symbol_value(c) >= 0;
  FUZZ_CHECK(json::b64_alphabet_only(text) == ref_alpha);
  bool ok = true;
  const size_t checked = json::detail::alphabet_wide(data, size, ok);
  FUZZ_CHECK(checked % 32 == 0 && checked <= size);
  bool ref_prefix = true;
  for (size_t i = 0; i < checked; ++i) ref_prefix &= data[i] == '=' || symbol_value(data[i]) >= 0;
  FUZZ_CHECK(ok == ref_prefix);
  return 0;
}
