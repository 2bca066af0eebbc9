// The subnet store identity/subnet.json: the subnets this node belongs to, each with its 20-byte seed. Loaded
// whole (never failing: anything unreadable is the empty store), changed in memory, saved whole, pretty, 0600,
// through the atomic writer. No lock: of two overlapping load-change-save cycles the later save wins.
// Also machine_name, this machine's name.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"

namespace kiv::store {

inline constexpr size_t kSeedLen = 20;
using Seed = std::array<uint8_t, kSeedLen>;

struct SubnetError {
  enum Kind { AlreadyExists, NotFound, Io };
  Kind kind = Io;
  std::string text;
  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
  std::string to_string() const;
  bool operator==(const SubnetError&) const = default;
};

// For update_store_file: the store's lock could not be had.
inline SubnetError store_failure(std::type_identity<SubnetError>, IoError error) {
  return SubnetError{SubnetError::Io, std::move(error.message)};
}

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  std::optional<Seed> seed_bytes() const;
  bool operator==(const SubnetRecord&) const = default;

  static constexpr auto json_record = kiv::json::record<SubnetRecord>(
      "SubnetRecord", kiv::json::field("name", &SubnetRecord::name),
      kiv::json::field("seed_hex", &SubnetRecord::seed_hex), kiv::json::field("epoch", &SubnetRecord::epoch),
      kiv::json::field("prev_seed_hex", &SubnetRecord::prev_seed_hex, kiv::json::OmitNone),
      kiv::json::field("user", &SubnetRecord::user, kiv::json::OmitNone),
      kiv::json::field("created", &SubnetRecord::created),
      kiv::json::field("hide_new_endpoints", &SubnetRecord::hide_new_endpoints, kiv::json::Default));
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  static SubnetStore load();
  static SubnetStore load_from(const std::filesystem::path& path);
  std::expected<void, SubnetError> save() const;
  std::expected<void, SubnetError> save_to(const std::filesystem::path& path) const;

  std::optional<SubnetRecord> find(std::string_view name) const;
  // Appends a new record (in memory only); AlreadyExists when the name is present.
  std::expected<SubnetRecord, SubnetError> create(std::string_view name, std::span<const uint8_t, kSeedLen> seed,
                                                  uint64_t epoch);
  bool operator==(const SubnetStore&) const = default;

  static constexpr auto json_record = kiv::json::record<SubnetStore>(
      "SubnetStore", kiv::json::field("subnets", &SubnetStore::subnets, kiv::json::Default));
};

std::string seed_to_hex(std::span<const uint8_t> bytes);
std::optional<Seed> seed_from_hex(std::string_view text);
// Unix seconds as decimal text; "0" for a clock before 1970.
std::string unix_secs_string();
// COMPUTERNAME trimmed (none when blank); when the variable is unset, the host name.
std::optional<std::string> machine_name();

}  // namespace kiv::store
