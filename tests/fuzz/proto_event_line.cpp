// The event-line parser: any line parses without fault, its type is its first `type` attribute; and a line
// rendered from a sender and a body (split at the input's first NUL) parses back to them, line breaks in the
// body read back as LF.
#include <string>

#include "fuzz_check.hpp"
#include "kiv/proto/event_line.hpp"

using namespace kiv;

namespace {

std::string lf_breaks(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      out += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (auto line = proto::parse_event_line(text)) {
    FUZZ_CHECK(line->event_type == line->attr("type"));
    for (const auto& [key, value] : line->attrs) FUZZ_CHECK(!key.empty());
  }
  (void)proto::parse_event_attrs(text);

  const size_t nul = text.find('\0');
  const auto sender = text.substr(0, nul);
  const auto body = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
  auto parsed = proto::parse_event_line(proto::render_msg_event(sender, body));
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->event_type == "msg");
  FUZZ_CHECK(parsed->from() == std::string(sender));
  FUZZ_CHECK(parsed->body == lf_breaks(body));
  FUZZ_CHECK(proto::unescape_attr(proto::escape_attr(text)) == text);
  return 0;
}
