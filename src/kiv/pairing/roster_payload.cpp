#include "kiv/pairing/roster_payload.hpp"

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/crypto/bytes.hpp"
#include "kiv/json/value.hpp"

namespace kiv::pairing {
namespace {

constexpr uint32_t kMaxField = 65536;

std::unexpected<PairingError> truncated() { return std::unexpected(PairingError::protocol("frame truncated")); }

uint64_t read_be(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

}  // namespace

std::expected<std::span<const uint8_t>, PairingError> FrameCursor::take(size_t n) {
  if (n > remaining()) return truncated();
  auto out = data.subspan(pos, n);
  pos += n;
  return out;
}

std::expected<uint8_t, PairingError> FrameCursor::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

std::expected<uint32_t, PairingError> FrameCursor::u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  if (b->size() != 4) broken_invariant("took 4");
  return static_cast<uint32_t>(read_be(*b));
}

std::expected<uint64_t, PairingError> FrameCursor::u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  if (b->size() != 8) broken_invariant("took 8");
  return read_be(*b);
}

std::expected<std::span<const uint8_t>, PairingError> FrameCursor::field() {
  auto len = u32();
  if (!len) return std::unexpected(len.error());
  if (*len > kMaxField) return std::unexpected(PairingError::protocol("field length out of range"));
  return take(*len);
}

std::expected<std::string, PairingError> FrameCursor::text(std::string_view what) {
  auto bytes = field();
  if (!bytes) return std::unexpected(bytes.error());
  std::string s(bytes->begin(), bytes->end());
  if (!is_valid_utf8(s)) return std::unexpected(PairingError::protocol(fmt::format("{} not utf-8", what)));
  return s;
}

std::expected<RosterPayload, PairingError> decode_roster_payload(FrameCursor& c) {
  RosterPayload out;
  auto members = c.u32();
  if (!members) return std::unexpected(members.error());
  // The lists grow as entries decode: a count the body cannot hold ends in "frame truncated", not in a
  // large allocation.
  for (uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry e;
    auto pubkey = c.text("roster pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto label = c.text("roster label");
    if (!label) return std::unexpected(label.error());
    auto machine_id = c.text("roster machine_id");
    if (!machine_id) return std::unexpected(machine_id.error());
    auto address = c.field();
    if (!address) return std::unexpected(address.error());
    if (!address->empty()) {
      std::string text(address->begin(), address->end());
      auto value = json::parse(text);
      if (!value) return std::unexpected(PairingError::protocol("roster address not json"));
      e.address = std::move(*value);
    }
    auto last_seen = c.text("roster last_seen");
    if (!last_seen) return std::unexpected(last_seen.error());
    auto lease = c.u64();
    if (!lease) return std::unexpected(lease.error());
    e.pubkey_hex = std::move(*pubkey);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine_id);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  auto tombstones = c.u32();
  if (!tombstones) return std::unexpected(tombstones.error());
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = c.text("tombstone pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto stamp = c.text("tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    out.tombstones.push_back(store::Tombstone{std::move(*pubkey), {}, std::move(*stamp)});
  }
  return out;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_field(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  append_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_roster_payload(std::vector<uint8_t>& out, std::span<const store::RosterEntry> members,
                           std::span<const store::Tombstone> tombstones) {
  append_u32(out, static_cast<uint32_t>(members.size()));
  for (const store::RosterEntry& e : members) {
    append_field(out, crypto::bytes_of(e.pubkey_hex));
    append_field(out, crypto::bytes_of(e.label));
    append_field(out, crypto::bytes_of(e.machine_id));
    // An address without a JSON form travels as no address.
    std::optional<std::string> address = e.address ? json::write_compact(*e.address) : std::nullopt;
    append_field(out, crypto::bytes_of(address ? *address : std::string()));
    append_field(out, crypto::bytes_of(e.last_seen));
    append_u64(out, e.lease_epoch);
  }
  append_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const store::Tombstone& t : tombstones) {
    append_field(out, crypto::bytes_of(t.pubkey_hex));
    append_field(out, crypto::bytes_of(t.stamp));
  }
}

void apply_roster_payload(store::RosterStore& roster, std::string_view subnet,
                          std::span<const store::RosterEntry> members, std::span<const store::Tombstone> tombstones) {
  for (store::RosterEntry e : members) {
    e.subnet = std::string(subnet);
    (void)roster.upsert(std::move(e));
  }
  for (const store::Tombstone& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

}  // namespace kiv::pairing
