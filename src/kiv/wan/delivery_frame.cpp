/*
 * Checks, builds and sends length-prefixed frames, with the size check guarding the narrowing
 * casts to 32 bits.
 */
#include "kiv/wan/delivery_frame.hpp"

#include <limits>

#include "kiv/base/byte_codec.hpp"

namespace kiv::wan {

bool delivery_frame_fits(uint64_t header_len, uint64_t body_len) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // Each length is bounded first so that the 64-bit sum cannot wrap: a header length of 2^64 - 4
  // with an empty body would otherwise add up to 0 and pass.
  return header_len <= kMax && body_len <= kMax && 4 + header_len + body_len <= kMax;
}

std::vector<uint8_t> encode_delivery_frame(std::string_view header, std::string_view body) {
  std::vector<uint8_t> out;
  out.reserve(4 + header.size() + body.size());
  put_u32(out, static_cast<uint32_t>(header.size()));
  put_raw(out, header);
  put_raw(out, body);
  return out;
}

IoResult<void> write_delivery_frame(platform::TcpStream& conn, std::string_view header, std::string_view body) {
  if (!delivery_frame_fits(header.size(), body.size()))
    return std::unexpected(IoError{IoKind::InvalidInput, "delivery frame too large", {}});
  auto frame = encode_delivery_frame(header, body);
  // The frame already holds the header-length field: a 3-byte header and 5-byte body give a total
  // of 12, and 16 bytes are sent.
  const std::array<uint8_t, 4> total = u32_bytes(static_cast<uint32_t>(frame.size()));
  if (auto r = conn.write_all(total); !r) return r;
  return conn.write_all(frame);
}

}  // namespace kiv::wan
