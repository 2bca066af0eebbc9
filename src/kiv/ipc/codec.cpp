#include "kiv/ipc/codec.hpp"

#include <array>

#include <fmt/format.h>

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

constexpr std::array<bool, 256> kBase64Alphabet = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_base64_text(std::string_view s) {
  // Branch-free over the whole text: this runs on every bulk frame, both ways.
  bool ok = true;
  for (unsigned char c : s) ok &= kBase64Alphabet[c];
  return ok;
}

// The span of the one `data_b64` text worth lifting out of `text`, if there is one.
std::optional<std::pair<size_t, size_t>> bulk_span(std::string_view text) {
  const size_t key = text.find(kDataKey);
  if (key == std::string_view::npos || text.find(kDataKey, key + 1) != std::string_view::npos) return std::nullopt;
  const size_t start = key + kDataKey.size();
  const size_t end = text.find('"', start);
  if (end == std::string_view::npos || end - start < kBulkMin) return std::nullopt;
  if (!is_base64_text(text.substr(start, end - start))) return std::nullopt;
  return std::make_pair(start, end);
}

std::optional<Envelope> decode_bulk(std::string_view body) {
  if (body.find("kiv-b64") != std::string_view::npos) return std::nullopt;
  auto span = bulk_span(body);
  if (!span) return std::nullopt;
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

std::optional<std::string> encode_bulk(const Envelope& envelope) {
  if (!envelope.payload.is_object()) return std::nullopt;
  auto it = envelope.payload.find("data_b64");
  if (it == envelope.payload.end() || !it->is_string()) return std::nullopt;
  const auto& data = it->get_ref<const std::string&>();
  if (data.size() < kBulkMin || !is_base64_text(data)) return std::nullopt;
  json::Value value = json::to_value(envelope);
  value["payload"]["data_b64"] = std::string(kStandIn);
  auto text = json::write_compact(value);
  if (!text) return std::nullopt;
  const size_t at = text->find(kStandInJson);
  if (at == std::string::npos || text->find(kStandInJson, at + 1) != std::string::npos) return std::nullopt;
  text->replace(at, kStandInJson.size(), data);
  return text;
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

}  // namespace kiv::ipc
