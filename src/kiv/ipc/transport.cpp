#include "kiv/ipc/transport.hpp"

#include <fmt/format.h>

namespace kiv::ipc {
namespace {

// The kind as a quoted string with `"`, `\` and control characters escaped, as refusals show it.
std::string quote_kind(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

IoResult<Listener> bind_local(std::string_view name) { return Listener::bind(name); }

IoResult<Stream> accept_client(Listener& listener) { return listener.accept(); }

IoResult<Stream> connect_local(std::string_view name) { return platform::local_connect(name); }

Envelope hello_envelope(Role role) { return envelope_new(kind::Hello, json::to_value(hello_new(role))); }

IoResult<Hello> check_hello_frame(const Envelope& first, Role expected) {
  if (first.kind != kind::Hello)
    return std::unexpected(IoError::invalid_data(fmt::format("expected hello frame, got kind {}", quote_kind(first.kind))));
  auto hello = json::from_value<Hello>(first.payload);
  if (!hello) return std::unexpected(IoError::invalid_data(std::move(hello.error())));
  if (auto ok = check_hello(*hello, expected); !ok) return std::unexpected(IoError::invalid_data(ok.error().to_string()));
  return *hello;
}

}  // namespace kiv::ipc
