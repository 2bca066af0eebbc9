/*
 * Writes members and tombstones as bytes and reads them back. No field carries a tag, so writer
 * and reader must visit the fields in the same order and be given the same RosterForm. Reading
 * stops at the first part that fails and returns its name in place of the lists read so far. Bytes
 * after the second list stay in the reader for the caller.
 */
#include "kiv/store/roster_wire.hpp"

#include <string>

namespace kiv::store {

namespace {

// The errors are string literals, so the returned view stays valid after the reader and its bytes
// are gone.
std::expected<RosterEntry, std::string_view> read_member(ByteReader& r, RosterForm form) {
  RosterEntry e;
  auto pubkey = r.text();
  if (!pubkey) return std::unexpected("roster pubkey");
  if (form == RosterForm::WithSubnet) {
    auto subnet = r.text();
    if (!subnet) return std::unexpected("roster subnet");
    e.subnet = std::move(*subnet);
  }
  auto label = r.text();
  if (!label) return std::unexpected("roster label");
  auto machine_id = r.text();
  if (!machine_id) return std::unexpected("roster machine_id");
  auto address = r.field();
  if (!address) return std::unexpected("roster address");
  // Zero length stands for no address and must not reach the parser, as empty text is not valid
  // JSON.
  if (!address->empty()) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(address->data()), address->size()));
    if (!value) {
      // The bytes themselves were read without trouble, so the reader has to be told of the fault
      // for its caller to see a bad value.
      r.refuse();
      return std::unexpected("roster address");
    }
    e.address = std::move(*value);
  }
  auto last_seen = r.text();
  if (!last_seen) return std::unexpected("roster last_seen");
  auto lease = r.u64();
  if (!lease) return std::unexpected("roster lease_epoch");
  e.pubkey_hex = std::move(*pubkey);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine_id);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

std::expected<Tombstone, std::string_view> read_tombstone(ByteReader& r, RosterForm form) {
  Tombstone t;
  auto pubkey = r.text();
  if (!pubkey) return std::unexpected("tombstone pubkey");
  if (form == RosterForm::WithSubnet) {
    auto subnet = r.text();
    if (!subnet) return std::unexpected("tombstone subnet");
    t.subnet = std::move(*subnet);
  }
  auto stamp = r.text();
  if (!stamp) return std::unexpected("tombstone stamp");
  t.pubkey_hex = std::move(*pubkey);
  t.stamp = std::move(*stamp);
  return t;
}

}  // namespace

void put_roster_lists(std::vector<uint8_t>& out, std::span<const RosterEntry> members,
                      std::span<const Tombstone> tombstones, RosterForm form) {
  // Without the subnet, entries of different subnets can no longer be told apart by the receiver,
  // so the lists should hold one subnet only, as RosterStore::for_subnet returns them.
  const bool with_subnet = form == RosterForm::WithSubnet;
  put_u32(out, static_cast<uint32_t>(members.size()));
  for (const RosterEntry& e : members) {
    append_field(out, e.pubkey_hex);
    if (with_subnet) append_field(out, e.subnet);
    append_field(out, e.label);
    append_field(out, e.machine_id);
    // This local owns the text that the view below points to, so it has to live until the field is
    // appended. The address field is written even when there is none, which keeps the fields after
    // it in place.
    std::optional<std::string> address = e.address ? json::write_compact(*e.address) : std::nullopt;
    append_field(out, address ? std::string_view(*address) : std::string_view());
    append_field(out, e.last_seen);
    put_u64(out, e.lease_epoch);
  }
  // Written for an empty list too: two empty lists come to eight bytes, both counts zero.
  put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const Tombstone& t : tombstones) {
    append_field(out, t.pubkey_hex);
    if (with_subnet) append_field(out, t.subnet);
    append_field(out, t.stamp);
  }
}

std::expected<RosterLists, std::string_view> read_roster_lists(ByteReader& r, RosterForm form) {
  RosterLists out;
  auto members = r.u32();
  if (!members) return std::unexpected("roster member count");
  // A count of 1000 over the bytes of just two members fails on the third pass with "roster
  // pubkey", and the two members already read are dropped.
  for (uint32_t i = 0; i < *members; ++i) {
    auto e = read_member(r, form);
    if (!e) return std::unexpected(e.error());
    out.members.push_back(std::move(*e));
  }
  auto tombstones = r.u32();
  if (!tombstones) return std::unexpected("tombstone count");
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto t = read_tombstone(r, form);
    if (!t) return std::unexpected(t.error());
    out.tombstones.push_back(std::move(*t));
  }
  return out;
}

}  // namespace kiv::store
