/*
 * Keeps roster members and tombstones in two vectors and moves them to and from a JSON file. In
 * both lists an entry is identified by subnet and pubkey_hex together and found by a linear
 * search. The lists do not affect each other: adding a member looks at no tombstone, and adding a
 * tombstone removes no member, so the caller has to combine the two. Changes stay in memory until
 * a save.
 */
#include "kiv/store/roster.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

std::string RosterError::to_string() const { return fmt::format("roster store io: {}", text); }

RosterStore RosterStore::load() { return load_from(roster_path()); }

// Only the store is taken from the result, so the caller cannot tell an empty roster from one that
// did not load.
RosterStore RosterStore::load_from(const fs::path& path) { return load_store_file<RosterStore>(path).first; }

std::expected<void, RosterError> RosterStore::save() const { return save_to(roster_path()); }

std::expected<void, RosterError> RosterStore::save_to(const fs::path& path) const {
  auto saved = save_store_file(*this, path, FileMode::Normal);
  if (!saved) return std::unexpected(RosterError{saved.error().message});
  return {};
}

// Copies the matching entries in their stored order and leaves this store as it is.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  for (const auto& m : members)
    if (m.subnet == subnet) out.members.push_back(m);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  return out;
}

UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  for (auto& m : members) {
    if (m.subnet != entry.subnet || m.pubkey_hex != entry.pubkey_hex) continue;
    // With 5 stored, 6 replaces the member while 5 and 4 leave it alone, so applying the same
    // entry twice changes nothing.
    if (entry.lease_epoch > m.lease_epoch) {
      m = std::move(entry);
      return UpsertOutcome::Replaced;
    }
    return UpsertOutcome::Kept;
  }
  members.push_back(std::move(entry));
  return UpsertOutcome::Inserted;
}

void RosterStore::add_or_update(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                                std::string_view machine_id, std::optional<kiv::json::Value> address,
                                std::string_view last_seen, uint64_t lease_epoch) {
  RosterEntry entry{std::string(pubkey_hex), std::string(subnet), std::string(label), std::string(machine_id),
                    std::move(address),      std::string(last_seen), lease_epoch};
  for (auto& m : members) {
    if (m.subnet == subnet && m.pubkey_hex == pubkey_hex) {
      // The whole member is replaced in its place, so an absent address clears the stored one.
      m = std::move(entry);
      return;
    }
  }
  members.push_back(std::move(entry));
}

bool RosterStore::has_tombstone(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(),
                     [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
  if (has_tombstone(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::remove_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  auto before = tombstones.size();
  // add_tombstone adds no second tombstone for a key, but a loaded file or a direct change of the
  // vector can hold several, so all matches go.
  std::erase_if(tombstones, [&](const Tombstone& t) { return t.subnet == subnet && t.pubkey_hex == pubkey_hex; });
  return tombstones.size() < before;
}

}  // namespace kiv::store
