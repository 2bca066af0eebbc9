#include "kiv/json/base64.hpp"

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

TEST(Base64, RandomBytesRoundTrip) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; len += 7) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto back = b64_decode(b64_encode(data));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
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

TEST(Base64, EmptyTextIsZeroBytes) {
  auto r = b64_decode("");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kiv::json
