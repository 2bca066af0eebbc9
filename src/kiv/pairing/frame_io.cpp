/*
 * Moves pairing frames over a stream as a four-byte length followed by the body, leaving the
 * body's layout to the frame codec. Link failures are reported with the step that failed, and a
 * refusal goes out through the same write path before the sending half is ended. The peer's key is
 * checked separately, from the connection alone.
 */
#include "kiv/pairing/frame_io.hpp"

#include <vector>

#include <fmt/format.h>

#include "kiv/base/byte_codec.hpp"

namespace kiv::pairing {

Task<std::expected<PairingFrame, PairingError>> read_pairing_frame(PairingStream& stream) {
  std::array<uint8_t, 4> len_bytes{};
  auto got = co_await stream.read_exact(len_bytes);
  if (!got) co_return std::unexpected(link_failure("read len: ", got.error()));
  const uint32_t len = u32_of(len_bytes);
  // A length of 0 is refused too, since a body needs at least its tag byte.
  if (!frame_body_len_ok(len)) {
    co_return std::unexpected(PairingError::protocol(fmt::format("frame length {} out of range", len)));
  }
  std::vector<uint8_t> body(len);
  got = co_await stream.read_exact(body);
  if (!got) co_return std::unexpected(link_failure("read body: ", got.error()));
  co_return decode_pairing_frame(body);
}

Task<std::expected<void, PairingError>> write_pairing_frame(PairingStream& stream, std::span<const uint8_t> body) {
  const std::array<uint8_t, 4> len_bytes = u32_bytes(static_cast<uint32_t>(body.size()));
  auto put = co_await stream.write_all(len_bytes);
  if (!put) co_return std::unexpected(link_failure("write len: ", put.error()));
  put = co_await stream.write_all(body);
  if (!put) co_return std::unexpected(link_failure("write body: ", put.error()));
  co_return std::expected<void, PairingError>{};
}

Task<std::expected<void, PairingError>> send_refusal(PairingStream& stream, AbortReason reason, uint64_t value) {
  // write_pairing_frame gets only a span, so this buffer has to live until the awaited write is
  // done.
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
