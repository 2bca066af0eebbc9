#include "kiv/pairing/frame_io.hpp"

#include <vector>

#include <fmt/format.h>

namespace kiv::pairing {

Task<std::expected<PairingFrame, PairingError>> read_pairing_frame(PairingStream& stream) {
  std::array<uint8_t, 4> len_bytes{};
  auto got = co_await stream.read_exact(len_bytes);
  if (!got) co_return std::unexpected(link_failure("read len: ", got.error()));
  uint32_t len = uint32_t{len_bytes[0]} << 24 | uint32_t{len_bytes[1]} << 16 | uint32_t{len_bytes[2]} << 8 |
                 uint32_t{len_bytes[3]};
  if (len == 0 || len > kMaxFrameLen) {
    co_return std::unexpected(PairingError::protocol(fmt::format("frame length {} out of range", len)));
  }
  std::vector<uint8_t> body(len);
  got = co_await stream.read_exact(body);
  if (!got) co_return std::unexpected(link_failure("read body: ", got.error()));
  co_return decode_pairing_frame(body);
}

Task<std::expected<void, PairingError>> write_pairing_frame(PairingStream& stream, std::span<const uint8_t> body) {
  uint32_t len = static_cast<uint32_t>(body.size());
  std::array<uint8_t, 4> len_bytes = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                                      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  auto put = co_await stream.write_all(len_bytes);
  if (!put) co_return std::unexpected(link_failure("write len: ", put.error()));
  put = co_await stream.write_all(body);
  if (!put) co_return std::unexpected(link_failure("write body: ", put.error()));
  co_return std::expected<void, PairingError>{};
}

Task<std::expected<void, PairingError>> send_refusal(PairingStream& stream, AbortReason reason, uint64_t value) {
  auto body = abort_frame(reason, value);
  auto put = co_await write_pairing_frame(stream, body);
  if (!put) co_return put;
  (void)co_await stream.finish();
  co_return std::expected<void, PairingError>{};
}

std::expected<proto::NodeIdentity, PairingError> remote_node_identity(const PairingConn& conn) {
  auto key = conn.remote_key();
  auto id = proto::NodeIdentity::from_bytes(key);
  if (!id) return std::unexpected(PairingError::protocol(fmt::format("invalid remote id: {}", id.error().to_string())));
  return *id;
}

}  // namespace kiv::pairing
