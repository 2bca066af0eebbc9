// Lowercase hexadecimal text of bytes, and its strict reading back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case digits; an odd length or any other character gives nullopt.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace kiv
