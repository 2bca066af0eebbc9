#include "kiv/ipc/codec.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kiv/json/base64.hpp"

namespace kiv::ipc {

namespace {

// Bulk data travels as long base64 texts in the payload's `data_b64`, which the generic JSON reader and writer
// walk one character at a time. Base64 needs no escaping, so the codec lifts such a text out, handles the rest
// of the envelope as JSON and puts the text back: the same bytes on the wire, the same value read. The text is
// found by walking the envelope's structure, never by searching for the key, and anything unusual (a key
// written with an escape, the key twice, the value not plain base64) takes the generic path.
constexpr std::string_view kStandIn = "\x01kiv-b64\x01";
constexpr std::string_view kStandInJson = R"(\u0001kiv-b64\u0001)";
constexpr size_t kBulkMin = 1024;
constexpr size_t kNone = std::string_view::npos;

// Just enough of a JSON lexer to walk objects and skip values. It takes the text to be JSON: where it is not,
// the swap below changes only the content of one string token, so the reader refuses both texts alike.
class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  size_t pos() const { return i_; }
  bool at(char c) {
    skip_ws();
    return i_ < t_.size() && t_[i_] == c;
  }

  // At a string: its raw content (escapes not undone), moving past the closing quote.
  std::optional<std::string_view> string() {
    if (!at('"')) return std::nullopt;
    const size_t open = i_;
    for (size_t from = open + 1;;) {
      const size_t q = t_.find('"', from);
      if (q == kNone) return std::nullopt;
      size_t slashes = 0;
      while (q - slashes > open + 1 && t_[q - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) {
        i_ = q + 1;
        return t_.substr(open + 1, q - open - 1);
      }
      from = q + 1;
    }
  }

  bool skip_value() {
    skip_ws();
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '"') return string().has_value();
    if (t_[i_] == '{' || t_[i_] == '[') {
      size_t depth = 0;
      while (true) {
        const size_t k = t_.find_first_of("\"{}[]", i_);
        if (k == kNone) return false;
        i_ = k;
        if (t_[k] == '"') {
          if (!string()) return false;
          continue;
        }
        ++i_;
        if (t_[k] == '{' || t_[k] == '[') {
          ++depth;
        } else if (--depth == 0) {
          return true;
        }
      }
    }
    const size_t end = t_.find_first_of(",:{}[]\" \t\n\r", i_);
    if (end == i_) return false;
    i_ = end == kNone ? t_.size() : end;
    return true;
  }

  // At an object: calls member(key) for each member, positioned at its value, which member must consume.
  template <class F>
  bool object(F&& member) {
    if (!at('{')) return false;
    ++i_;
    if (at('}')) {
      ++i_;
      return true;
    }
    while (true) {
      auto key = string();
      if (!key || !at(':')) return false;
      ++i_;
      skip_ws();
      if (!member(*key)) return false;
      if (at(',')) {
        ++i_;
      } else if (at('}')) {
        ++i_;
        return true;
      } else {
        return false;
      }
    }
  }

 private:
  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::pair<size_t, size_t>> bulk_data_span(std::string_view body) {
  Walker w(body);
  std::optional<std::pair<size_t, size_t>> span;
  bool seen_payload = false;
  bool seen_data = false;
  auto payload_member = [&](std::string_view key) {
    if (key.find('\\') != kNone) return false;  // might read as any key, data_b64 included
    if (key != "data_b64") return w.skip_value();
    if (seen_data || !w.at('"')) return false;
    seen_data = true;
    const size_t start = w.pos() + 1;
    // A value of base64 symbols only holds no escape, so its first quote closes it.
    const size_t end = body.find('"', start);
    if (end == kNone || end - start < kBulkMin || !json::b64_alphabet_only(body.substr(start, end - start)))
      return false;
    span = std::make_pair(start, end);
    return w.string().has_value();
  };
  auto envelope_member = [&](std::string_view key) {
    if (key.find('\\') != kNone) return false;  // might read as "payload"
    if (key != "payload") return w.skip_value();
    if (seen_payload) return false;
    seen_payload = true;
    return w.at('{') ? w.object(payload_member) : w.skip_value();
  };
  if (!w.object(envelope_member)) return std::nullopt;
  return span;
}

namespace {

std::optional<Envelope> decode_bulk(std::string_view body) {
  auto span = bulk_data_span(body);
  if (!span) return std::nullopt;
  std::string rest;
  rest.reserve(body.size() - (span->second - span->first) + kStandInJson.size());
  rest.append(body.substr(0, span->first)).append(kStandInJson).append(body.substr(span->second));
  auto envelope = json::from_text<Envelope>(rest);
  if (!envelope) return std::nullopt;
  // The stand-in stands where the payload's one data_b64 was, so this finds it; checked all the same.
  auto it = envelope->payload.is_object() ? envelope->payload.find("data_b64") : envelope->payload.end();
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

IoResult<void> encode_frame_body_with_data_into(std::string& out, Envelope shell, std::span<const uint8_t> data) {
  const size_t b64_len = json::b64_encoded_len(data.size());
  if (b64_len >= kBulkMin) {
    if (auto text = text_with_stand_in(shell)) {
      const auto& [json_text, at] = *text;
      const size_t len = json_text.size() - kStandInJson.size() + b64_len;
      if (len > MAX_FRAME_LEN) return std::unexpected(frame_too_large(len));
      // GCC 12 hands the operation the new capacity, not the length asked for.
      out.resize_and_overwrite(len, [&](char* p, size_t) {
        std::memcpy(p, json_text.data(), at);
        json::b64_encode_to(data, p + at);
        const size_t rest = json_text.size() - at - kStandInJson.size();
        std::memcpy(p + at + b64_len, json_text.data() + at + kStandInJson.size(), rest);
        return len;
      });
      return {};
    }
  }
  if (shell.payload.is_object()) shell.payload["data_b64"] = json::b64_encode(data);
  auto body = encode_frame_body(shell);
  if (!body) return std::unexpected(body.error());
  out = std::move(*body);
  return {};
}

IoResult<std::string> encode_frame_body_with_data(Envelope shell, std::span<const uint8_t> data) {
  std::string out;
  if (auto r = encode_frame_body_with_data_into(out, std::move(shell), data); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace kiv::ipc
