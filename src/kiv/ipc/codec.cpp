#include "kiv/ipc/codec.hpp"

#include <fmt/format.h>

namespace kiv::ipc {

IoError frame_too_large(uint64_t length) {
  return IoError::invalid_data(fmt::format("frame too large: {} bytes", length));
}

IoError unexpected_eof() { return IoError{IoKind::UnexpectedEof, "unexpected end of file", {}}; }

IoResult<Envelope> decode_frame_body(std::string_view body) {
  auto envelope = json::from_text<Envelope>(body);
  if (!envelope) return std::unexpected(IoError::invalid_data(std::move(envelope.error())));
  return std::move(*envelope);
}

IoResult<std::string> encode_frame_body(const Envelope& envelope) {
  auto text = json::write_compact(json::to_value(envelope));
  if (!text) return std::unexpected(IoError::invalid_data("envelope does not serialize: a string is not valid UTF-8"));
  if (text->size() > MAX_FRAME_LEN) return std::unexpected(frame_too_large(text->size()));
  return std::move(*text);
}

}  // namespace kiv::ipc
