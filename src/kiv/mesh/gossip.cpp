#include "kiv/mesh/gossip.hpp"

#include "kiv/mesh/wire.hpp"

namespace kiv::mesh {

namespace {

std::optional<store::RosterEntry> read_member(wire::Reader& r) {
  store::RosterEntry e;
  auto pubkey = r.text();
  auto subnet = pubkey ? r.text() : std::nullopt;
  auto label = subnet ? r.text() : std::nullopt;
  auto machine = label ? r.text() : std::nullopt;
  auto address = machine ? r.bytes() : std::nullopt;
  if (!address) return std::nullopt;
  if (!address->empty()) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    if (!value) return std::nullopt;
    e.address = std::move(*value);
  }
  auto last_seen = r.text();
  auto lease = last_seen ? r.u64() : std::nullopt;
  if (!lease) return std::nullopt;
  e.pubkey_hex = std::move(*pubkey);
  e.subnet = std::move(*subnet);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

std::optional<store::Tombstone> read_tombstone(wire::Reader& r) {
  auto pubkey = r.text();
  auto subnet = pubkey ? r.text() : std::nullopt;
  auto stamp = subnet ? r.text() : std::nullopt;
  if (!stamp) return std::nullopt;
  return store::Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)};
}

}  // namespace

std::vector<uint8_t> encode_roster_gossip(const std::vector<store::RosterEntry>& members,
                                          const std::vector<store::Tombstone>& tombstones) {
  std::vector<uint8_t> out;
  wire::put_u32(out, static_cast<uint32_t>(members.size()));
  for (const auto& m : members) {
    wire::put_text(out, m.pubkey_hex);
    wire::put_text(out, m.subnet);
    wire::put_text(out, m.label);
    wire::put_text(out, m.machine_id);
    // An address that cannot be written travels as none.
    std::optional<std::string> address = m.address ? json::write_compact(*m.address) : std::nullopt;
    wire::put_text(out, address ? *address : std::string());
    wire::put_text(out, m.last_seen);
    wire::put_u64(out, m.lease_epoch);
  }
  wire::put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    wire::put_text(out, t.pubkey_hex);
    wire::put_text(out, t.subnet);
    wire::put_text(out, t.stamp);
  }
  return out;
}

std::optional<RosterGossip> decode_roster_gossip(std::span<const uint8_t> body) {
  wire::Reader r(body);
  RosterGossip out;
  auto members = r.u32();
  if (!members) return std::nullopt;
  for (uint32_t i = 0; i < *members; ++i) {
    auto m = read_member(r);
    if (!m) return std::nullopt;
    out.members.push_back(std::move(*m));
  }
  auto tombstones = r.u32();
  if (!tombstones) return std::nullopt;
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto t = read_tombstone(r);
    if (!t) return std::nullopt;
    out.tombstones.push_back(std::move(*t));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

std::vector<uint8_t> encode_seed_push(const SeedPush& entries) {
  std::vector<uint8_t> out;
  wire::put_u32(out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    wire::put_text(out, e.subnet);
    wire::put_bytes(out, e.seed);
    wire::put_u64(out, e.epoch);
  }
  return out;
}

std::optional<SeedPush> decode_seed_push(std::span<const uint8_t> body) {
  wire::Reader r(body);
  SeedPush out;
  auto n = r.u32();
  if (!n) return std::nullopt;
  for (uint32_t i = 0; i < *n; ++i) {
    auto subnet = r.text();
    auto seed = subnet ? r.bytes() : std::nullopt;
    auto epoch = seed ? r.u64() : std::nullopt;
    if (!epoch) return std::nullopt;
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
