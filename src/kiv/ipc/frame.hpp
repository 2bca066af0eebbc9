// The unit of the local IPC link: an `Envelope` {protocol_version, kind, payload}; and the client's first
// frame, a "hello" envelope whose payload is a `Hello` {protocol_version, role}. Only the hello's version is
// ever checked (at least MIN_PROTOCOL_VERSION, no upper bound), then its role. Plain values, no state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/json/record.hpp"

namespace kiv::ipc {

inline constexpr uint32_t PROTOCOL_VERSION = 1;
inline constexpr uint32_t MIN_PROTOCOL_VERSION = 1;
// The largest frame body, in both directions.
inline constexpr uint32_t MAX_FRAME_LEN = 16777216;

// The kind of a client's first frame.
namespace kind {
inline constexpr std::string_view Hello = "hello";
}  // namespace kind

enum class Role { Broker, Brain };

constexpr auto json_enum(Role) {
  return json::enum_def<Role>("Role", {{Role::Broker, "broker"}, {Role::Brain, "brain"}});
}

// "Broker" / "Brain", as error messages show a role.
std::string_view role_display(Role role);

struct Hello {
  uint32_t protocol_version = 0;
  Role role = Role::Brain;
  bool operator==(const Hello&) const = default;
  static constexpr auto json_record = json::record<Hello>("Hello",  //
      json::field("protocol_version", &Hello::protocol_version),
      json::field("role", &Hello::role));
};

struct Envelope {
  uint32_t protocol_version = 0;
  std::string kind;
  json::Value payload;  // null when absent; as read, repeated keys kept, so its record reader can refuse them
  bool operator==(const Envelope&) const = default;
  static constexpr auto json_record = json::record<Envelope>("Envelope",  //
      json::field("protocol_version", &Envelope::protocol_version),
      json::field("kind", &Envelope::kind),
      json::field("payload", &Envelope::payload, json::Default | json::KeepRepeats));
};

Envelope envelope_new(std::string_view kind, json::Value payload);
Hello hello_new(Role role);

struct IncompatibleVersion {
  uint32_t peer = 0;
  uint32_t min_supported = 0;
  bool operator==(const IncompatibleVersion&) const = default;
};
struct UnexpectedRole {
  Role expected = Role::Brain;
  Role got = Role::Brain;
  bool operator==(const UnexpectedRole&) const = default;
};

// The error of the hello check.
struct HandshakeError {
  std::variant<IncompatibleVersion, UnexpectedRole> error;
  // "peer protocol version {} below minimum supported {}" / "expected peer role {}, got {}"
  std::string to_string() const;
  // "IncompatibleVersion { peer: 0, min_supported: 1 }"
  std::string debug_string() const;
  bool operator==(const HandshakeError&) const = default;
};

// Version first, then role.
std::expected<void, HandshakeError> check_hello(const Hello& hello, Role expected);

}  // namespace kiv::ipc
