// The agent delivery frame: one frame per TCP connection to a local agent, nothing read back.
//
//   offset        size  field
//   0             4     total length: 4 + header length + body length (u32 big-endian, not counting itself)
//   4             4     header length (u32 big-endian)
//   8             H     header: the message's `from`, UTF-8, no terminator
//   8 + H         B     body: the (possibly re-stamped) message body, UTF-8, no terminator
//
// The body length is not sent; the receiver takes it as total length - 4 - header length.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/platform/tcp_connect.hpp"

namespace kiv::wan {

// Whether 4 + header + body fits the 32-bit total length; a frame that does not is refused, never truncated.
bool delivery_frame_fits(uint64_t header_len, uint64_t body_len);

// The frame from the header-length field on (4 + header + body bytes). The caller checks delivery_frame_fits.
std::vector<uint8_t> encode_delivery_frame(std::string_view header, std::string_view body);

// Writes the total length, then the encoded frame: two writes. A frame too large for its length fields fails
// with InvalidInput before anything is written.
IoResult<void> write_delivery_frame(platform::TcpStream& conn, std::string_view header, std::string_view body);

}  // namespace kiv::wan
