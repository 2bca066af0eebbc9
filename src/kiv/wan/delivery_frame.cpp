#include "kiv/wan/delivery_frame.hpp"

#include <limits>

namespace kiv::wan {

namespace {

void put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

bool delivery_frame_fits(uint64_t header_len, uint64_t body_len) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  return header_len <= kMax && body_len <= kMax && 4 + header_len + body_len <= kMax;
}

std::vector<uint8_t> encode_delivery_frame(std::string_view header, std::string_view body) {
  std::vector<uint8_t> out;
  out.reserve(4 + header.size() + body.size());
  put_u32_be(out, static_cast<uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

IoResult<void> write_delivery_frame(platform::TcpStream& conn, std::string_view header, std::string_view body) {
  if (!delivery_frame_fits(header.size(), body.size()))
    return std::unexpected(IoError{IoKind::InvalidInput, "delivery frame too large", {}});
  auto frame = encode_delivery_frame(header, body);
  std::vector<uint8_t> total;
  put_u32_be(total, static_cast<uint32_t>(frame.size()));
  if (auto r = conn.write_all(total); !r) return r;
  return conn.write_all(frame);
}

}  // namespace kiv::wan
