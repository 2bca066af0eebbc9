// The machine id: SHA-256 of a fixed prefix and the machine's GUID text, as 64 lowercase hex characters.
// Only the pure derivation lives here; where the GUID text comes from (the platform's machine GUID, or the
// fallback file in the data home) is the store's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv::proto {

using MachineId = std::string;

inline constexpr std::string_view machine_id_prefix = "kiv-machine-id:";

std::string hex_lower(std::span<const uint8_t> bytes);
std::string sha256_hex(std::span<const uint8_t> bytes);

// sha256_hex of the prefix followed by the source text trimmed of Unicode white space.
MachineId machine_id_from_guid(std::string_view source);

}  // namespace kiv::proto
