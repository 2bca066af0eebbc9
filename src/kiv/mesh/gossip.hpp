// The payloads that follow the seed proof between nodes that both hold a proof context: roster gossip and
// the seed push. Integers big-endian; a text is a u32 length and UTF-8 bytes, a bytes field a u32 length
// and the bytes.
//
//   RosterGossip: member count u32; per member: pubkey_hex, subnet, label, machine_id (texts), address
//                 (bytes: empty for none, else compact JSON), last_seen (text), lease_epoch u64;
//                 tombstone count u32; per tombstone: pubkey_hex, subnet, stamp (texts)
//   SeedPush:     entry count u32; per entry: subnet (text), seed (bytes), epoch u64
//
// A decoder refuses a short field, bad UTF-8, an address that is not JSON and any byte after the last
// element; a refused payload delivers nothing. Counts reserve no storage ahead: the frame limit bounds them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/mesh/membership.hpp"

namespace kiv::mesh {

struct SeedPushEntry {
  std::string subnet;
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
  bool operator==(const SeedPushEntry&) const = default;
};

using SeedPush = std::vector<SeedPushEntry>;

std::vector<uint8_t> encode_roster_gossip(const std::vector<store::RosterEntry>& members,
                                          const std::vector<store::Tombstone>& tombstones);
std::optional<RosterGossip> decode_roster_gossip(std::span<const uint8_t> body);

std::vector<uint8_t> encode_seed_push(const SeedPush& entries);
std::optional<SeedPush> decode_seed_push(std::span<const uint8_t> body);

// The current seed and epoch of each subnet of `behind` that the map holds, in order.
SeedPush seed_push_entries(const std::vector<std::string>& behind, const SnapshotMap& map);

}  // namespace kiv::mesh
