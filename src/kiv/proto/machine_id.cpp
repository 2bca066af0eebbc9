/*
 * Hashes prefixed, trimmed text into a hex id, so white space around the source does not change
 * the result.
 */
#include "kiv/proto/machine_id.hpp"

#include <fmt/format.h>

#include "kiv/base/hex.hpp"
#include "kiv/proto/trim.hpp"
#include "kiv/crypto/bytes.hpp"
#include "kiv/crypto/hash.hpp"

namespace kiv::proto {

std::string hex_lower(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

std::string sha256_hex(std::span<const uint8_t> bytes) { return hex_lower(crypto::sha256(bytes)); }

MachineId machine_id_from_guid(std::string_view source) {
  // The prefix makes this digest differ from a plain SHA-256 of the same text.
  std::string text = fmt::format("{}{}", machine_id_prefix, trim_white_space(source));
  return sha256_hex(crypto::bytes_of(text));
}

}  // namespace kiv::proto
