/*
 * Loads the node's secret key from its hex file, creating the file on first use, and reads the
 * epoch number. load_or_create_node_key checks the directory, tries to read, and only on a
 * not-found error generates a key, writes it exclusively and reads it back. Both reads end in
 * parse_key, so an existing key and a new one pass the same validation. The text and seed buffers
 * handled here are wiped once used, on failure paths too.
 */
#include "kiv/store/nodeid.hpp"

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/hex.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/private_path.hpp"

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
  // The length is tested before decoding, so surrounding whitespace fails here; parse_key trims
  // first for that reason.
  if (text.size() != 64) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  // Only the decoded buffer is wiped. The returned array still holds the seed, and wiping it is up
  // to the caller.
  wipe_bytes(*bytes);
  return out;
}

std::string node_key_to_hex(std::span<const uint8_t, 32> bytes) { return hex_encode(bytes); }

std::expected<kiv::proto::NodeKey, NodeKeyError> load_node_key() { return load_or_create_node_key(node_key_path()); }

namespace {

std::unexpected<NodeKeyError> key_io(std::string message) {
  return std::unexpected(NodeKeyError{NodeKeyError::Io{std::move(message)}});
}

// Takes the text by non-const reference so that it can wipe the caller's own buffer; bytes holds
// no key after the call, whatever the result.
std::expected<kiv::proto::NodeKey, NodeKeyError> parse_key(std::string& bytes) {
  if (!is_valid_utf8(bytes)) {
    wipe_bytes(bytes);
    return key_io("stream did not contain valid UTF-8");
  }
  auto seed = node_key_from_hex(trim_unicode(bytes));
  // The wipe must follow the decoding, which reads from this buffer, and precede the test of seed,
  // so a malformed key is erased as well.
  wipe_bytes(bytes);
  if (!seed) return std::unexpected(NodeKeyError{NodeKeyError::Invalid{}});
  auto key = kiv::proto::NodeKey::from_seed(*seed);
  wipe_bytes(*seed);
  return key;
}

}  // namespace

std::expected<kiv::proto::NodeKey, NodeKeyError> load_or_create_node_key(const fs::path& path) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  // Checked at every load: a key in a directory others can write may be theirs.
  if (fs::exists(dir.empty() ? fs::path(".") : dir, ec)) {
    tighten_identity_dir(dir);
    if (auto ours = check_secret_dir(dir); !ours) return key_io(ours.error().message);
  }
  auto bytes = read_private_file(path, true);
  if (bytes) return parse_key(*bytes);
  // Only a missing file is created; anything else that keeps it from being read is reported.
  if (bytes.error().kind != IoKind::NotFound) return key_io(bytes.error().message);

  if (!dir.empty()) {
    if (auto made = create_private_dirs(dir); !made) return key_io(made.error().message);
    // Checked again because the directory may not have existed at the first check.
    if (auto ours = check_secret_dir(dir); !ours) return key_io(ours.error().message);
  }
  // Of nodes starting at once on a fresh home one key is written, and every one of them runs with it.
  auto fresh = kiv::proto::NodeKey::generate();
  std::string hex = node_key_to_hex(fresh.seed_bytes());
  auto made = create_exclusive(path, hex);
  // Wiped before the result is tested, so a failed write leaves no hex text behind either.
  wipe_bytes(hex);
  if (!made) return key_io(made.error().message);
  auto on_disk = read_private_file(path, true);
  if (!on_disk) return key_io(on_disk.error().message);
  return parse_key(*on_disk);
}

EpochFile read_epoch() {
  EpochFile out{epoch_path(), 0};
  auto text = read_file_text(out.path);
  // The path is already set, so a caller can name the file even when the value is 0.
  if (!text) return out;
  if (auto value = parse_env_u64(trim_unicode(*text))) out.value_ = *value;
  return out;
}

}  // namespace kiv::store
