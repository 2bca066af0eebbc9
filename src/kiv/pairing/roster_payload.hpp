// The roster that travels with the subnet seed: members and tombstones of one subnet, without the subnet
// name (the receiver applies them to the subnet it joined).
//
//   the roster lists of kiv/store/roster_wire.hpp without subnets: u32 member count, per member pubkey_hex,
//   label, machine_id, address, last_seen, lease_epoch; u32 tombstone count, per tombstone pubkey_hex, stamp
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kiv/base/byte_codec.hpp"
#include "kiv/pairing/error.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::pairing {

struct RosterPayload {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterPayload&) const = default;
};

// The reading position over one frame body: the byte codec's reader with the pairing field limit, its
// refusals as PairingErrors ("frame truncated", "field length out of range", "{} not utf-8").
class FrameCursor {
 public:
  explicit FrameCursor(std::span<const uint8_t> data) : reader_(data, kMaxFrameBody) {}

  size_t remaining() const { return reader_.remaining(); }
  std::expected<std::span<const uint8_t>, PairingError> take(size_t n);
  std::expected<uint8_t, PairingError> u8();
  std::expected<uint64_t, PairingError> u64();
  // A u32 length (at most 65536) and that many bytes.
  std::expected<std::span<const uint8_t>, PairingError> field();
  // A field that must be UTF-8; `what` names it in "{} not utf-8".
  std::expected<std::string, PairingError> text(std::string_view what);
  ByteReader& reader() { return reader_; }

 private:
  ByteReader reader_;
};

// The error of the reader's first refusal; `what` names the part that did not read.
PairingError read_error(const ByteReader& reader, std::string_view what);

std::expected<RosterPayload, PairingError> decode_roster_payload(FrameCursor& cursor);
void append_roster_payload(std::vector<uint8_t>& out, std::span<const store::RosterEntry> members,
                           std::span<const store::Tombstone> tombstones);

// Upserts every member into `roster` under `subnet` (outcomes not looked at), then adds every tombstone.
void apply_roster_payload(store::RosterStore& roster, std::string_view subnet,
                          std::span<const store::RosterEntry> members, std::span<const store::Tombstone> tombstones);

}  // namespace kiv::pairing
