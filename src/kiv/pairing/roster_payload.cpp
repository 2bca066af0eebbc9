/*
 * Converts roster lists between frame bytes and store records, and turns the byte reader's
 * refusals into PairingErrors. FrameCursor's methods and decode_roster_payload advance one shared
 * ByteReader, so each read continues where the last one stopped. Encoding and decoding must use
 * the same RosterForm, or the two ends would disagree on the layout; the subnet is filled in only
 * when the payload is applied.
 */
#include "kiv/pairing/roster_payload.hpp"

#include <fmt/format.h>

#include "kiv/store/roster_wire.hpp"

namespace kiv::pairing {

// Call this only after a read has failed: it always returns an error, and a reader without a
// recorded fault is reported as "frame truncated" too.
PairingError read_error(const ByteReader& reader, std::string_view what) {
  switch (reader.fault()) {
    case ReadFault::TooLong: return PairingError::protocol("field length out of range");
    case ReadFault::NotUtf8: return PairingError::protocol(fmt::format("{} not utf-8", what));
    case ReadFault::BadValue: return PairingError::protocol(fmt::format("{} not json", what));
    case ReadFault::None:
    case ReadFault::Truncated: break;
  }
  return PairingError::protocol("frame truncated");
}

std::expected<std::span<const uint8_t>, PairingError> FrameCursor::take(size_t n) {
  auto b = reader_.raw(n);
  if (!b) return std::unexpected(read_error(reader_, "bytes"));
  return *b;
}

std::expected<uint8_t, PairingError> FrameCursor::u8() {
  auto v = reader_.u8();
  if (!v) return std::unexpected(read_error(reader_, "u8"));
  return *v;
}

std::expected<uint64_t, PairingError> FrameCursor::u64() {
  auto v = reader_.u64();
  if (!v) return std::unexpected(read_error(reader_, "u64"));
  return *v;
}

std::expected<std::span<const uint8_t>, PairingError> FrameCursor::field() {
  auto b = reader_.field();
  if (!b) return std::unexpected(read_error(reader_, "field"));
  return *b;
}

std::expected<std::string, PairingError> FrameCursor::text(std::string_view what) {
  auto s = reader_.text();
  if (!s) return std::unexpected(read_error(reader_, what));
  return std::move(*s);
}

std::expected<RosterPayload, PairingError> decode_roster_payload(FrameCursor& c) {
  auto lists = store::read_roster_lists(c.reader(), store::RosterForm::WithoutSubnet);
  // The store's error names the part that did not read, while the reader still holds the kind of
  // fault.
  if (!lists) return std::unexpected(read_error(c.reader(), lists.error()));
  return RosterPayload{std::move(lists->members), std::move(lists->tombstones)};
}

void append_roster_payload(std::vector<uint8_t>& out, std::span<const store::RosterEntry> members,
                           std::span<const store::Tombstone> tombstones) {
  store::put_roster_lists(out, members, tombstones, store::RosterForm::WithoutSubnet);
}

void apply_roster_payload(store::RosterStore& roster, std::string_view subnet,
                          std::span<const store::RosterEntry> members, std::span<const store::Tombstone> tombstones) {
  // Each entry is copied because the span is const and the subnet has to be set before the upsert.
  for (store::RosterEntry e : members) {
    e.subnet = std::string(subnet);
    (void)roster.upsert(std::move(e));
  }
  for (const store::Tombstone& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

}  // namespace kiv::pairing
