/*
 * Looks up and adds subnet records in a vector that is read from and written to disk as one JSON
 * file. Seeds stay hex text in the records and become raw bytes only through seed_bytes. Loading
 * and saving go through the shared store-file helpers, while create touches memory alone, so a new
 * record lasts only if the caller saves afterwards. A failed save comes back as an Io error with
 * the helper's message.
 */
#include "kiv/store/subnet.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/hex.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

std::string SubnetError::to_string() const {
  switch (kind) {
    case AlreadyExists: return fmt::format("subnet already exists: {}", text);
    case NotFound: return fmt::format("subnet not found: {}", text);
    case Io: break;
  }
  return fmt::format("subnet store io: {}", text);
}

std::optional<Seed> seed_from_hex(std::string_view text) {
  // Twenty bytes make 40 hex digits, so a text of 39 or 41 characters is refused before decoding.
  if (text.size() != kSeedLen * 2) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != kSeedLen) return std::nullopt;
  Seed out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string seed_to_hex(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

std::optional<Seed> SubnetRecord::seed_bytes() const { return seed_from_hex(seed_hex); }

std::string unix_secs_string() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (secs.count() < 0) return "0";
  return fmt::format("{}", secs.count());
}

std::optional<std::string> machine_name() {
  if (auto name = env_get("COMPUTERNAME")) {
    auto trimmed = trim_unicode(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  char host[256] = {};
  // The last byte of the zeroed buffer is held back, so the text stays terminated even if a long
  // name is cut.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  std::string text(host);
  if (!is_valid_utf8(text)) return std::nullopt;
  auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SubnetStore SubnetStore::load() { return load_from(subnet_path()); }

SubnetStore SubnetStore::load_from(const fs::path& path) { return load_store_file<SubnetStore>(path).first; }

std::expected<void, SubnetError> SubnetStore::save() const { return save_to(subnet_path()); }

std::expected<void, SubnetError> SubnetStore::save_to(const fs::path& path) const {
  // The seeds are secrets: the file and its temporary are 0600.
  auto saved = save_store_file(*this, path, FileMode::Secret);
  if (!saved) return std::unexpected(SubnetError{SubnetError::Io, saved.error().message});
  return {};
}

std::optional<SubnetRecord> SubnetStore::find(std::string_view name) const {
  // The first match is returned as a copy, so changing it leaves the store as it was.
  for (const auto& r : subnets)
    if (r.name == name) return r;
  return std::nullopt;
}

std::expected<SubnetRecord, SubnetError> SubnetStore::create(std::string_view name,
                                                             std::span<const uint8_t, kSeedLen> seed, uint64_t epoch) {
  // The name is checked before anything is appended, so a refusal leaves the vector unchanged.
  if (find(name)) return std::unexpected(SubnetError{SubnetError::AlreadyExists, std::string(name)});
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = seed_to_hex(seed);
  r.epoch = epoch;
  r.created = unix_secs_string();
  // The store keeps a copy and the caller gets another; prev_seed_hex and user stay unset.
  subnets.push_back(r);
  return r;
}

}  // namespace kiv::store
