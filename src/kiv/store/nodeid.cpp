#include "kiv/store/nodeid.hpp"

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/hex.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {
template <class Bytes>
void wipe_bytes(Bytes& bytes) {
  crypto::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
}
}  // namespace

std::string NodeKeyError::to_string() const {
  if (auto* io = std::get_if<Io>(&v)) return fmt::format("node key io: {}", io->message);
  return "node key invalid";
}

std::optional<std::array<uint8_t, 32>> node_key_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  wipe_bytes(*bytes);
  return out;
}

std::string node_key_to_hex(std::span<const uint8_t, 32> bytes) { return hex_encode(bytes); }

std::expected<kiv::proto::NodeKey, NodeKeyError> load_node_key() { return load_or_create_node_key(node_key_path()); }

std::expected<kiv::proto::NodeKey, NodeKeyError> load_or_create_node_key(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (bytes) {
    if (!is_valid_utf8(*bytes)) {
      wipe_bytes(*bytes);
      return std::unexpected(NodeKeyError{NodeKeyError::Io{"stream did not contain valid UTF-8"}});
    }
    auto seed = node_key_from_hex(trim_unicode(*bytes));
    wipe_bytes(*bytes);
    if (!seed) return std::unexpected(NodeKeyError{NodeKeyError::Invalid{}});
    auto key = kiv::proto::NodeKey::from_seed(*seed);
    wipe_bytes(*seed);
    return key;
  }
  // Only a missing file is created; anything else that keeps it from being read is reported.
  if (bytes.error().kind != IoKind::NotFound)
    return std::unexpected(NodeKeyError{NodeKeyError::Io{bytes.error().message}});

  auto key = kiv::proto::NodeKey::generate();
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = create_private_dirs(path.parent_path()); !made)
      return std::unexpected(NodeKeyError{NodeKeyError::Io{made.error().message}});
  }
  std::string hex = node_key_to_hex(key.seed_bytes());
  auto written = write_atomic(path, hex, FileMode::Secret);
  wipe_bytes(hex);
  if (!written) return std::unexpected(NodeKeyError{NodeKeyError::Io{written.error().message}});
  return key;
}

EpochFile read_epoch() {
  EpochFile out{epoch_path(), 0};
  auto text = read_file_text(out.path);
  if (!text) return out;
  if (auto value = parse_env_u64(trim_unicode(*text))) out.value_ = *value;
  return out;
}

}  // namespace kiv::store
