// The line protocol with a translation binary: the commands it writes (parse_key_cmd, key_bytes) and the
// messages written to it (to_binary_line).
#include "kiv/broker/translation.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"

namespace kiv::broker {

namespace {

// The form's own error is dropped, so parse_key_cmd can go on to the next form.
template <class Form>
std::optional<KeyCmd> try_form(const json::Value& v) {
  auto r = json::from_value<Form>(v);
  if (!r) return std::nullopt;
  return KeyCmd(std::move(*r));
}

// Changes only A to Z; bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

// Names must be lowercase, since key_bytes compares them with lowercased input. The byte strings
// are read as C strings, so an entry cannot hold a zero byte.
constexpr NamedKey kNamedKeys[] = {
    {"enter", "\x0d"},           {"return", "\x0d"},         {"cr", "\x0d"},
    {"newline", "\x0a"},         {"lf", "\x0a"},             {"tab", "\x09"},
    {"esc", "\x1b"},             {"escape", "\x1b"},         {"backspace", "\x7f"},
    {"bs", "\x7f"},              {"space", " "},             {"up", "\x1b[A"},
    {"down", "\x1b[B"},          {"right", "\x1b[C"},        {"left", "\x1b[D"},
    {"home", "\x1b[H"},          {"end", "\x1b[F"},          {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},         {"pagedown", "\x1b[6~"},    {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},       {"del", "\x1b[3~"},         {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
};

// Decodes once and checks that this consumed the whole string; a letter followed by a combining
// accent is two code points and fails.
bool one_code_point(std::string_view s) {
  if (s.empty()) return false;
  size_t pos = 0;
  (void)utf8_next(s, pos);
  return pos == s.size();
}

}  // namespace

// Text that is not JSON returns the parser's error; JSON that fits no form returns
// kKeyCmdMismatch.
std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  auto v = json::parse_raw(line);
  if (!v) return std::unexpected(v.error());
  if (auto c = try_form<KeyCmdKey>(*v)) return *c;
  if (auto c = try_form<KeyCmdText>(*v)) return *c;
  if (auto c = try_form<KeyCmdDelay>(*v)) return *c;
  if (auto c = try_form<KeyCmdCommit>(*v)) return *c;
  return std::unexpected(std::string(kKeyCmdMismatch));
}

// Counts bytes, not characters; delays and commits weigh 0.
size_t channel_weight(const KeyCmd& cmd) {
  if (const auto* key = std::get_if<KeyCmdKey>(&cmd)) return key->key.size();
  if (const auto* text = std::get_if<KeyCmdText>(&cmd)) return text->text.size();
  return 0;
}

std::string to_binary_line(const ToBinary& message) {
  return std::visit([](const auto& m) { return json::to_compact(m); }, message);
}

// Matches "space" in lowercase only; key_bytes lowercases before calling.
std::optional<uint8_t> ctrl_byte(std::string_view rest) {
  if (rest == "space") return uint8_t{0x00};
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  // Keeping the low five bits gives both cases the same byte: 'c' (0x63) and 'C' (0x43) become
  // 0x03.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1f);
  switch (c) {
    case '@': return uint8_t{0x00};
    case '[': return uint8_t{0x1b};
    case '\\': return uint8_t{0x1c};
    case ']': return uint8_t{0x1d};
    case '^': return uint8_t{0x1e};
    case '_': return uint8_t{0x1f};
    case '?': return uint8_t{0x7f};
    default: return std::nullopt;
  }
}

// Tries the named keys, then a control prefix, then a single character: "Enter" gives 0x0d,
// "Ctrl+C" 0x03, "foo" nothing. A lone space is trimmed to empty and gives nothing, so it has to
// be sent as "space".
std::optional<std::vector<uint8_t>> key_bytes(std::string_view key) {
  const std::string_view trimmed = trim_unicode(key);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& k : kNamedKeys)
    if (k.name == lower) return std::vector<uint8_t>(k.bytes.begin(), k.bytes.end());
  // Points into `lower`, which must stay alive and unchanged while this is used.
  std::optional<std::string_view> rest;
  if (lower.starts_with("ctrl+")) rest = std::string_view(lower).substr(5);
  else if (lower.starts_with("c-")) rest = std::string_view(lower).substr(2);
  if (rest) {
    if (auto b = ctrl_byte(*rest)) return std::vector<uint8_t>{*b};
    return std::nullopt;
  }
  // Uses `trimmed`, not `lower`, so that "A" stays uppercase.
  if (one_code_point(trimmed)) return std::vector<uint8_t>(trimmed.begin(), trimmed.end());
  return std::nullopt;
}

}  // namespace kiv::broker
