// The node key file identity/node.key (the 32-byte seed as 64 hexadecimal characters, created 0600 with a
// fresh key when missing, exclusively, so that of nodes starting at once every one runs with the key on disk;
// never replaced once it exists, a link to a missing file included) and the read-only epoch file
// identity/epoch. Both are read afresh at every call; nothing is locked. The key's directory and file are
// refused, by name, when they are another user's or others can read or write them (read_private_file).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/proto/identity.hpp"

namespace kiv::store {

struct NodeKeyError {
  struct Io {
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct Invalid {
    bool operator==(const Invalid&) const = default;
  };
  std::variant<Io, Invalid> v;
  bool is_invalid() const { return std::holds_alternative<Invalid>(v); }
  bool operator==(const NodeKeyError&) const = default;
  // "node key io: {}" or "node key invalid".
  std::string to_string() const;
};

std::expected<kiv::proto::NodeKey, NodeKeyError> load_node_key();
std::expected<kiv::proto::NodeKey, NodeKeyError> load_or_create_node_key(const std::filesystem::path& path);

// Exactly 64 ASCII hexadecimal digits (either case).
std::optional<std::array<uint8_t, 32>> node_key_from_hex(std::string_view text);
std::string node_key_to_hex(std::span<const uint8_t, 32> bytes);

struct EpochFile {
  std::filesystem::path path;
  uint64_t value_ = 0;
  uint64_t value() const { return value_; }
};

// The epoch file's trimmed decimal number (optional '+'); 0 when missing or unusable.
EpochFile read_epoch();

}  // namespace kiv::store
