// The roster store identity/roster.json: per subnet, the known members (one RosterEntry per node id) and the
// tombstones of removed members. A plain value: loaded whole (anything unreadable is the empty store), changed
// in memory, saved whole and pretty through the atomic writer. A change of what is on disk goes through
// update_store_file (update_lock.hpp), whose lock spans the load and the save across processes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::store {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<kiv::json::Value> address;
  std::string last_seen;
  uint64_t lease_epoch = 0;
  bool operator==(const RosterEntry&) const = default;

  static constexpr auto json_record = kiv::json::record<RosterEntry>(
      "RosterEntry", kiv::json::field("pubkey_hex", &RosterEntry::pubkey_hex),
      kiv::json::field("subnet", &RosterEntry::subnet), kiv::json::field("label", &RosterEntry::label),
      kiv::json::field("machine_id", &RosterEntry::machine_id),
      kiv::json::field("address", &RosterEntry::address, kiv::json::OmitNone),
      kiv::json::field("last_seen", &RosterEntry::last_seen),
      kiv::json::field("lease_epoch", &RosterEntry::lease_epoch));
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;
  bool operator==(const Tombstone&) const = default;

  static constexpr auto json_record = kiv::json::record<Tombstone>(
      "Tombstone", kiv::json::field("pubkey_hex", &Tombstone::pubkey_hex),
      kiv::json::field("subnet", &Tombstone::subnet), kiv::json::field("stamp", &Tombstone::stamp));
};

enum class UpsertOutcome { Inserted, Replaced, Kept };

struct RosterError {
  std::string text;
  // "roster store io: {}"
  std::string to_string() const;
};

// For update_store_file: the store's lock could not be had.
inline RosterError store_failure(std::type_identity<RosterError>, IoError error) {
  return RosterError{std::move(error.message)};
}

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  static RosterStore load();
  static RosterStore load_from(const std::filesystem::path& path);
  std::expected<void, RosterError> save() const;
  std::expected<void, RosterError> save_to(const std::filesystem::path& path) const;

  RosterStore for_subnet(std::string_view subnet) const;
  // Inserts a new key; replaces the stored member only for a strictly greater lease_epoch.
  UpsertOutcome upsert(RosterEntry entry);
  // Replaces the member with the key whatever its lease_epoch, else appends.
  void add_or_update(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                     std::string_view machine_id, std::optional<kiv::json::Value> address, std::string_view last_seen,
                     uint64_t lease_epoch);
  bool has_tombstone(std::string_view subnet, std::string_view pubkey_hex) const;
  // Keeps the first stamp when the key has a tombstone already.
  void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  // Removes every tombstone of the key; whether any was removed.
  bool remove_tombstone(std::string_view subnet, std::string_view pubkey_hex);
  bool operator==(const RosterStore&) const = default;

  static constexpr auto json_record = kiv::json::record<RosterStore>(
      "RosterStore", kiv::json::field("members", &RosterStore::members, kiv::json::Default),
      kiv::json::field("tombstones", &RosterStore::tombstones, kiv::json::Default));
};

}  // namespace kiv::store
