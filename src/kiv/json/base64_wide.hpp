// Vector loops behind b64_encode_to and b64_decode, used where the processor has them (0 elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::json::detail {

// Encodes whole 24-byte blocks of in[0, n) to out; returns how many input bytes were taken (a multiple of 24).
size_t encode_wide(const uint8_t* in, size_t n, char* out);
// Decodes whole 32-symbol blocks of plain symbols of in[0, n) to out, stopping before a block that holds
// anything else; returns how many symbols were taken (a multiple of 32). out may be written up to 8 bytes
// past the decoded bytes, within the space of the symbols not taken.
size_t decode_wide(const uint8_t* in, size_t n, uint8_t* out);
// Checks whole 32-byte blocks of in[0, n) for symbols and "="; returns how many bytes were checked, ok
// false when any of them is something else.
size_t alphabet_wide(const uint8_t* in, size_t n, bool& ok);

}  // namespace kiv::json::detail
