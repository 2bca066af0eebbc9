// The binary form of roster lists, shared by the pairing Seed frame (entries without their subnet: the
// receiver applies them to the subnet it joined) and the mesh roster gossip (every entry names its subnet).
//
//   u32 member count; per member: pubkey_hex text, [subnet text,] label text, machine_id text,
//       address field (empty: none; else compact JSON), last_seen text, lease_epoch u64
//   u32 tombstone count; per tombstone: pubkey_hex text, [subnet text,] stamp text
//
// Texts are UTF-8 fields of the byte codec (kiv/base/byte_codec.hpp). Counts reserve nothing ahead: a count
// the bytes cannot hold ends in a truncated read, not in a large allocation. An address without a JSON form
// travels as no address.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "kiv/base/byte_codec.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::store {

enum class RosterForm { WithSubnet, WithoutSubnet };

struct RosterLists {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
};

void put_roster_lists(std::vector<uint8_t>& out, std::span<const RosterEntry> members,
                      std::span<const Tombstone> tombstones, RosterForm form);

// The lists (without subnet: every subnet empty), or the name of the part that did not read ("roster label",
// "tombstone stamp", ...); the reader's fault says why, BadValue for an address that is not JSON.
std::expected<RosterLists, std::string_view> read_roster_lists(ByteReader& r, RosterForm form);

}  // namespace kiv::store
