// The one-line event envelope `<EVENT type="..." key="value"...>body</EVENT>`: rendering, escaping, and the
// lenient parse the WAN funnel uses to spot typed bodies. Pure functions; parsing never fails, a line that
// is not an envelope just gives no value. Texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::proto {

using EventAttrs = std::vector<std::pair<std::string, std::string>>;

struct EventLine {
  EventAttrs attrs;                       // in line order, `type` included, duplicates kept, unescaped
  std::optional<std::string> event_type;  // the first `type` attribute
  std::string body;                       // unescaped

  // The value of the first attribute whose key equals `key` exactly.
  std::optional<std::string> attr(std::string_view key) const;
  std::optional<std::string> from() const { return attr("from"); }

  bool operator==(const EventLine&) const = default;
};

// & < > " become entities; attribute values keep their line breaks.
std::string escape_attr(std::string_view text);
// As escape_attr, then CRLF, lone CR and LF all become "<br>".
std::string escape_body(std::string_view text);
// "&amp;" is undone last, so "&amp;lt;" reads back as "&lt;".
std::string unescape_attr(std::string_view text);
// "<br>" becomes LF first, then as unescape_attr.
std::string unescape_body(std::string_view text);

// The line, without a line end. Keys are written as given.
std::string render_event(std::string_view type, const EventAttrs& attrs, std::string_view body);
// `<EVENT type="msg" from="{}">{}</EVENT>`.
std::string render_msg_event(std::string_view sender, std::string_view body);
// As render_msg_event with the type "user-msg".
std::string render_user_msg_event(std::string_view sender, std::string_view body);

std::optional<EventLine> parse_event_line(std::string_view line);
// The attribute step of parse_event_line: `key="value"` pairs; malformed parts are skipped or end the list.
EventAttrs parse_event_attrs(std::string_view text);

}  // namespace kiv::proto
