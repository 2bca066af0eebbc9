// The roster that travels with the subnet seed: members and tombstones of one subnet, without the subnet
// name (the receiver applies them to the subnet it joined).
//
//   u32 member count, per member: pubkey_hex text, label text, machine_id text,
//       address field (empty: none; else compact JSON), last_seen text, lease_epoch u64
//   u32 tombstone count, per tombstone: pubkey_hex text, stamp text
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kiv/pairing/error.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::pairing {

struct RosterPayload {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterPayload&) const = default;
};

// The reading position over one frame body. Every take checks the bytes left first, so a length from the
// wire can never move it past the end.
struct FrameCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;

  size_t remaining() const { return data.size() - pos; }
  std::expected<std::span<const uint8_t>, PairingError> take(size_t n);
  std::expected<uint8_t, PairingError> u8();
  std::expected<uint32_t, PairingError> u32();
  std::expected<uint64_t, PairingError> u64();
  // A u32 length (at most 65536) and that many bytes.
  std::expected<std::span<const uint8_t>, PairingError> field();
  // A field that must be UTF-8; `what` names it in "{} not utf-8".
  std::expected<std::string, PairingError> text(std::string_view what);
};

std::expected<RosterPayload, PairingError> decode_roster_payload(FrameCursor& cursor);
void append_roster_payload(std::vector<uint8_t>& out, std::span<const store::RosterEntry> members,
                           std::span<const store::Tombstone> tombstones);

// Upserts every member into `roster` under `subnet` (outcomes not looked at), then adds every tombstone.
void apply_roster_payload(store::RosterStore& roster, std::string_view subnet,
                          std::span<const store::RosterEntry> members, std::span<const store::Tombstone> tombstones);

// Big-endian appends shared by the frame builders.
void append_u32(std::vector<uint8_t>& out, uint32_t v);
void append_u64(std::vector<uint8_t>& out, uint64_t v);
void append_field(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);

}  // namespace kiv::pairing
