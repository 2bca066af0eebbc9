/*
 * Roster gossip and seed pushes are turned into frame bodies and back here, with each decoder
 * mirroring the field order of its encoder. Decoding is all or nothing: a list is returned only
 * when every field was read and the reader stands at the end. Whether the content may be used is
 * not decided here; the gossip steps filter it by proven subnet.
 */
#include "kiv/mesh/gossip.hpp"

#include "kiv/base/byte_codec.hpp"
#include "kiv/store/roster_wire.hpp"

namespace kiv::mesh {

std::vector<uint8_t> encode_roster_gossip(const std::vector<store::RosterEntry>& members,
                                          const std::vector<store::Tombstone>& tombstones) {
  std::vector<uint8_t> out;
  store::put_roster_lists(out, members, tombstones, store::RosterForm::WithSubnet);
  return out;
}

std::optional<RosterGossip> decode_roster_gossip(std::span<const uint8_t> body) {
  ByteReader r(body);
  auto lists = store::read_roster_lists(r, store::RosterForm::WithSubnet);
  if (!lists || !r.at_end()) return std::nullopt;
  return RosterGossip{std::move(lists->members), std::move(lists->tombstones)};
}

// An empty push still encodes to the four bytes of a zero count, which decodes to an empty list,
// not to a refusal.
std::vector<uint8_t> encode_seed_push(const SeedPush& entries) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    append_field(out, e.subnet);
    append_field(out, e.seed);
    put_u64(out, e.epoch);
  }
  return out;
}

std::optional<SeedPush> decode_seed_push(std::span<const uint8_t> body) {
  ByteReader r(body);
  SeedPush out;
  auto n = r.u32();
  if (!n) return std::nullopt;
  for (uint32_t i = 0; i < *n; ++i) {
    // A refusal sticks, so the last take answers for all three.
    auto subnet = r.text();
    auto seed = r.field();
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    // The dereferences of subnet and seed rely on the epoch check above, so it must stay ahead of
    // them.
    out.push_back(SeedPushEntry{std::move(*subnet), std::vector<uint8_t>(seed->begin(), seed->end()), *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

SeedPush seed_push_entries(const std::vector<std::string>& behind, const SnapshotMap& map) {
  SeedPush out;
  for (const auto& name : behind) {
    auto it = map.find(name);
    if (it != map.end()) out.push_back(SeedPushEntry{name, it->second.seed, it->second.epoch});
  }
  return out;
}

}  // namespace kiv::mesh
