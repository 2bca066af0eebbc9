#include "kiv/json/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kiv::json {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodePadsEveryLength) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64_encode(std::string_view(c.in)), c.out) << c.in;
    auto back = b64_decode(c.out);
    ASSERT_TRUE(back.has_value()) << c.out << ": " << back.error().to_string();
    EXPECT_EQ(*back, bytes_of(c.in)) << c.out;
  }
}

// Six bits at a time, the plainest reading of the alphabet.
std::string reference_encode(const std::vector<uint8_t>& data) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t bit = 0; bit < data.size() * 8; bit += 6) {
    unsigned v = 0;
    for (size_t k = bit; k < bit + 6; ++k)
      v = (v << 1) | (k < data.size() * 8 ? (data[k / 8] >> (7 - k % 8)) & 1 : 0);
    out += alphabet[v];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Lengths on both sides of every block size of the wide loops (24 bytes in, 32 symbols in).
TEST(Base64, RandomBytesMatchTheReference) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 700; len += len < 200 ? 1 : 13) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = reference_encode(data);
    EXPECT_EQ(b64_encode(data), text) << len;
    auto back = b64_decode(text);
    ASSERT_TRUE(back.has_value()) << len;
    EXPECT_EQ(*back, data) << len;
  }
}

TEST(Base64, DecodeRefusesAllButCanonicalText) {
  const struct {
    const char* in;
    const char* message;
  } cases[] = {
      // padding missing or short
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vZg", "Invalid padding"},
      // a lone final symbol
      {"Z", "Invalid input length: 1"},
      {"Zm9vZ", "Invalid input length: 5"},
      // bytes outside the alphabet, blanks and line breaks included
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_Zm9v", "Invalid symbol 95, offset 3."},
      // "=" where padding cannot stand
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      // surplus bits in the last symbol
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = b64_decode(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().to_string(), c.message) << c.in;
  }
}

// Long texts take the word-at-a-time loops; every byte value is tried at offsets in the whole-word part, the
// last plain group and the vector tail, against the one-symbol-at-a-time definition.
TEST(Base64, EveryByteValueAtEveryKindOfOffset) {
  std::vector<uint8_t> data(150);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::string text = b64_encode(data);  // 200 symbols, no padding
  const std::string_view symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t offset : {size_t{0}, size_t{5}, size_t{100}, size_t{190}, size_t{193}, size_t{198}}) {
    for (int b = 0; b < 256; ++b) {
      std::string bad = text;
      bad[offset] = static_cast<char>(b);
      const bool symbol = symbols.find(static_cast<char>(b)) != std::string_view::npos;
      EXPECT_EQ(b64_alphabet_only(bad), symbol || b == '=') << offset << " " << b;
      auto r = b64_decode(bad);
      if (symbol) continue;
      ASSERT_FALSE(r.has_value()) << offset << " " << b;
      if (b == '=' && offset >= 198) continue;  // a padding place: the message is about the padding
      EXPECT_EQ(r.error().to_string(), fmt::format("Invalid symbol {}, offset {}.", b, offset));
    }
  }
  EXPECT_EQ(*b64_decode(text), data);
}

TEST(Base64, EmptyTextIsZeroBytes) {
  auto r = b64_decode("");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

// A reused buffer ends up holding exactly the new bytes, whatever it held and however big it was before.
TEST(Base64, DecodeIntoAReusedBufferHoldsOnlyTheNewBytes) {
  std::vector<uint8_t> buffer(100000, 0xAB);
  for (const size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{65536}, size_t{7}}) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + n);
    ASSERT_TRUE(b64_decode_into(b64_encode(bytes), buffer).has_value()) << n;
    EXPECT_EQ(buffer, bytes) << n;
  }
  EXPECT_FALSE(b64_decode_into("not base64!", buffer).has_value());
}

}  // namespace
}  // namespace kiv::json
