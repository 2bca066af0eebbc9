/*
 * Turns events into single lines and back through chains of text replacement. Rendering escapes
 * the type, the values and the body, so a quote or angle bracket in them cannot end a value or tag
 * early; parsing relies on this when it cuts at the first > and the next quote. It cuts first and
 * unescapes the pieces afterwards, since unescaping earlier would bring those characters back.
 */
#include "kiv/proto/event_line.hpp"

#include <fmt/format.h>

#include "kiv/proto/trim.hpp"

namespace kiv::proto {
namespace {

// One left-to-right pass over non-overlapping occurrences; the replacement is never rescanned.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: find would then match at pos each time and the loop would never
  // advance.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

constexpr std::string_view kOpen = "<EVENT";
constexpr std::string_view kClose = "</EVENT>";

}  // namespace

std::optional<std::string> EventLine::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs)
    if (k == key) return v;
  return std::nullopt;
}

std::string escape_attr(std::string_view text) {
  // The ampersand first, so the entities of the later steps are not escaped again.
  std::string s = replace_all(text, "&", "&amp;");
  s = replace_all(s, "<", "&lt;");
  s = replace_all(s, ">", "&gt;");
  return replace_all(s, "\"", "&quot;");
}

std::string escape_body(std::string_view text) {
  // Entities come first, so the <br> tags added below stay raw while a literal "<br>" in the text
  // becomes "&lt;br&gt;".
  std::string s = escape_attr(text);
  // CRLF goes before the lone CR; the other way round "a\r\nb" would get two breaks.
  s = replace_all(s, "\r\n", "\n");
  s = replace_all(s, "\r", "\n");
  return replace_all(s, "\n", "<br>");
}

std::string unescape_attr(std::string_view text) {
  // The ampersand last, so "&amp;lt;" stays "&lt;".
  std::string s = replace_all(text, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&quot;", "\"");
  return replace_all(s, "&amp;", "&");
}

// Breaks are undone before entities, so an escaped literal "&lt;br&gt;" comes back as the text
// "<br>" and not as a line break.
std::string unescape_body(std::string_view text) { return unescape_attr(replace_all(text, "<br>", "\n")); }

std::string render_event(std::string_view type, const EventAttrs& attrs, std::string_view body) {
  std::string line = fmt::format("<EVENT type=\"{}\"", escape_attr(type));
  for (const auto& [key, value] : attrs) line += fmt::format(" {}=\"{}\"", key, escape_attr(value));
  line += fmt::format(">{}</EVENT>", escape_body(body));
  return line;
}

std::string render_msg_event(std::string_view sender, std::string_view body) {
  return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", escape_attr(sender), escape_body(body));
}

std::string render_user_msg_event(std::string_view sender, std::string_view body) {
  return render_event("user-msg", {{"from", std::string(sender)}}, body);
}

EventAttrs parse_event_attrs(std::string_view text) {
  EventAttrs attrs;
  std::string_view rest = text;
  while (true) {
    size_t eq = rest.find("=\"");
    if (eq == std::string_view::npos) break;
    std::string_view key_area = rest.substr(0, eq);
    // Only the word right before the equals sign is the key: `x type="msg"` gives "type" and drops
    // the "x".
    size_t blank = key_area.find_last_of(" \t");
    std::string_view key = trim_white_space(blank == std::string_view::npos ? key_area : key_area.substr(blank + 1));
    size_t close = rest.find('"', eq + 2);
    if (close == std::string_view::npos) break;  // an unterminated value ends the list
    // A value without a key is left out, but the scan still moves past it.
    if (!key.empty()) attrs.emplace_back(std::string(key), unescape_attr(rest.substr(eq + 2, close - eq - 2)));
    rest = rest.substr(close + 1);
  }
  return attrs;
}

std::optional<EventLine> parse_event_line(std::string_view line) {
  std::string_view trimmed = trim_white_space(line);
  if (!trimmed.starts_with(kOpen)) return std::nullopt;
  std::string_view rest = trimmed.substr(kOpen.size());
  // "<EVENT-..." is some other tag; any other character after "<EVENT" is skipped as a stray word.
  if (rest.starts_with('-')) return std::nullopt;
  size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view tail = rest.substr(gt + 1);
  // Testing the tail, not the whole line, ensures that the closing tag comes after the opening
  // one. An earlier "</EVENT>" inside the tail stays part of the body.
  if (!tail.ends_with(kClose)) return std::nullopt;

  EventLine out;
  out.attrs = parse_event_attrs(rest.substr(0, gt));
  // A line without a type is still an envelope; event_type is then none.
  out.event_type = out.attr("type");
  out.body = unescape_body(tail.substr(0, tail.size() - kClose.size()));
  return out;
}

}  // namespace kiv::proto
