#include "kiv/ipc/codec.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kiv/json/base64.hpp"

namespace kiv::ipc {

namespace {

// Bulk data travels as long base64 texts in `data_b64`, which the generic JSON reader and writer walk one
// character at a time. Base64 needs no escaping, so the codec lifts such a text out, handles the rest of the
// envelope as JSON and puts the text back: the same bytes on the wire, the same value read. Anything unusual
// (the key twice, the value not plain base64, the stand-in found anywhere else) takes the generic path.
constexpr std::string_view kDataKey = R"("data_b64":")";
constexpr std::string_view kStandIn = "\x01kiv-b64\x01";
constexpr std::string_view kStandInJson = R"(\u0001kiv-b64\u0001)";
constexpr size_t kBulkMin = 1024;

// The span of the one `data_b64` text worth lifting out of `text`, if there is one.
std::optional<std::pair<size_t, size_t>> bulk_span(std::string_view text) {
  const size_t key = text.find(kDataKey);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t start = key + kDataKey.size();
  const size_t end = text.find('"', start);
  if (end == std::string_view::npos || end - start < kBulkMin) return std::nullopt;
  // The key ends in a quote, and there is none between start and end: a second key can only follow the text.
  if (text.find(kDataKey, end) != std::string_view::npos) return std::nullopt;
  if (!json::b64_alphabet_only(text.substr(start, end - start))) return std::nullopt;
  return std::make_pair(start, end);
}

std::optional<Envelope> decode_bulk(std::string_view body) {
  auto span = bulk_span(body);
  if (!span) return std::nullopt;
  // The stand-in cannot occur inside base64 text (it needs a backslash), so only the rest is searched.
  constexpr std::string_view kStandInWord = "kiv-b64";
  if (body.substr(0, span->first).find(kStandInWord) != std::string_view::npos ||
      body.substr(span->second).find(kStandInWord) != std::string_view::npos)
    return std::nullopt;
  std::string rest;
  rest.reserve(body.size() - (span->second - span->first) + kStandInJson.size());
  rest.append(body.substr(0, span->first)).append(kStandInJson).append(body.substr(span->second));
  auto envelope = json::from_text<Envelope>(rest);
  if (!envelope || !envelope->payload.is_object()) return std::nullopt;
  auto it = envelope->payload.find("data_b64");
  if (it == envelope->payload.end() || !it->is_string() || it->get_ref<const std::string&>() != kStandIn)
    return std::nullopt;
  *it = std::string(body.substr(span->first, span->second - span->first));
  return std::move(*envelope);
}

// The compact text of `shell` with the stand-in as its payload's "data_b64", and where the stand-in stands.
std::optional<std::pair<std::string, size_t>> text_with_stand_in(Envelope& shell) {
  if (!shell.payload.is_object()) return std::nullopt;
  auto it = shell.payload.find("data_b64");
  if (it == shell.payload.end() || !it->is_string()) return std::nullopt;
  *it = std::string(kStandIn);
  auto text = json::write_compact(json::to_value(shell));
  if (!text) return std::nullopt;
  const size_t at = text->find(kStandInJson);
  if (at == std::string::npos || text->find(kStandInJson, at + 1) != std::string::npos) return std::nullopt;
  return std::make_pair(std::move(*text), at);
}

std::optional<std::string> encode_bulk(const Envelope& envelope) {
  if (!envelope.payload.is_object()) return std::nullopt;
  auto it = envelope.payload.find("data_b64");
  if (it == envelope.payload.end() || !it->is_string()) return std::nullopt;
  const auto& data = it->get_ref<const std::string&>();
  if (data.size() < kBulkMin || !json::b64_alphabet_only(data)) return std::nullopt;
  // The other members are copied into a shell, the text is not.
  Envelope shell{envelope.protocol_version, envelope.kind, json::Value::object()};
  for (const auto& [key, value] : envelope.payload.items())
    shell.payload[key] = key == "data_b64" ? json::Value(std::string()) : value;
  auto text = text_with_stand_in(shell);
  if (!text) return std::nullopt;
  const auto& [json_text, at] = *text;
  std::string out;
  out.reserve(json_text.size() - kStandInJson.size() + data.size());
  out.append(json_text, 0, at).append(data).append(json_text, at + kStandInJson.size());
  return out;
}

}  // namespace

IoError frame_too_large(uint64_t length) {
  return IoError::invalid_data(fmt::format("frame too large: {} bytes", length));
}

IoError unexpected_eof() { return IoError{IoKind::UnexpectedEof, "unexpected end of file", {}}; }

IoResult<Envelope> decode_frame_body(std::string_view body) {
  if (auto bulk = decode_bulk(body)) return std::move(*bulk);
  auto envelope = json::from_text<Envelope>(body);
  if (!envelope) return std::unexpected(IoError::invalid_data(std::move(envelope.error())));
  return std::move(*envelope);
}

IoResult<std::string> encode_frame_body(const Envelope& envelope) {
  auto text = encode_bulk(envelope);
  if (!text) text = json::write_compact(json::to_value(envelope));
  if (!text) return std::unexpected(IoError::invalid_data("envelope does not serialize: a string is not valid UTF-8"));
  if (text->size() > MAX_FRAME_LEN) return std::unexpected(frame_too_large(text->size()));
  return std::move(*text);
}

IoResult<std::string> encode_frame_body_with_data(Envelope shell, std::span<const uint8_t> data) {
  const size_t b64_len = json::b64_encoded_len(data.size());
  if (b64_len >= kBulkMin) {
    if (auto text = text_with_stand_in(shell)) {
      const auto& [json_text, at] = *text;
      const size_t len = json_text.size() - kStandInJson.size() + b64_len;
      if (len > MAX_FRAME_LEN) return std::unexpected(frame_too_large(len));
      std::string out;
      // GCC 12 hands the operation the new capacity, not the length asked for.
      out.resize_and_overwrite(len, [&](char* p, size_t) {
        std::memcpy(p, json_text.data(), at);
        json::b64_encode_to(data, p + at);
        const size_t rest = json_text.size() - at - kStandInJson.size();
        std::memcpy(p + at + b64_len, json_text.data() + at + kStandInJson.size(), rest);
        return len;
      });
      return out;
    }
  }
  if (shell.payload.is_object()) shell.payload["data_b64"] = json::b64_encode(data);
  return encode_frame_body(shell);
}

}  // namespace kiv::ipc
