// The pairing frames of the ceremony stream ("kiv-core/pair/0"): their layout, decoding and building. Pure
// functions over byte buffers; every bad input is a PairingError, never a read past the buffer.
//
//   frame:  u32 length (a reader accepts 1..65536) | body = tag byte | fields
//   fields: u8 | u64 (8 bytes) | field = u32 length (0..65536) + bytes | text = UTF-8 field
//           | tag = 32 bytes | seed = 20 bytes                 (all integers big-endian)
//
//   tag kind      fields                                              sent by
//   0   Abort     reason u8, value u64                                either
//   1   Hello     subnet text, step u64 [, label text, machine_id text] initiator
//   2   Announce  epoch u64                                           responder
//   3   Spake1    msg field                                           initiator
//   4   Spake2    msg field, tag                                      responder
//   5   Confirm   tag                                                 initiator
//   6   Done      ok u8 (non-zero is true)                            responder
//   7   Seed      seed, epoch u64 [, roster payload]                  responder
//
// An optional part is there exactly when bytes remain; bytes after the last field are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/pairing/error.hpp"
#include "kiv/pairing/roster_payload.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::pairing {

inline constexpr size_t TAG_LEN = 32;
using Tag = std::array<uint8_t, TAG_LEN>;
static_assert(TOTP_SEED_LEN == store::kSeedLen);

// The joiner's description of itself: its machine name and machine id.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

struct HelloFrame {
  std::string subnet;
  uint64_t step = 0;
  std::optional<Intro> intro;
  bool operator==(const HelloFrame&) const = default;
};
struct AnnounceFrame {
  uint64_t epoch = 0;
  bool operator==(const AnnounceFrame&) const = default;
};
struct Spake1Frame {
  std::vector<uint8_t> msg;
  bool operator==(const Spake1Frame&) const = default;
};
struct Spake2Frame {
  std::vector<uint8_t> msg;
  Tag tag{};
  bool operator==(const Spake2Frame&) const = default;
};
struct ConfirmFrame {
  Tag tag{};
  bool operator==(const ConfirmFrame&) const = default;
};
struct DoneFrame {
  bool ok = false;
  bool operator==(const DoneFrame&) const = default;
};
struct SeedFrame {
  store::Seed seed{};
  uint64_t epoch = 0;
  RosterPayload roster;
  bool operator==(const SeedFrame&) const = default;
};
struct AbortFrame {
  uint8_t reason = 0;
  uint64_t value = 0;
  bool operator==(const AbortFrame&) const = default;
};

using PairingFrame = std::variant<HelloFrame, AnnounceFrame, Spake1Frame, Spake2Frame, ConfirmFrame, DoneFrame,
                                  SeedFrame, AbortFrame>;

// Why a side aborts; the value of an Abort is used by RateLimited alone.
enum class AbortReason : uint8_t {
  Busy = 1,
  RateLimited = 2,
  TotpWindow = 3,
  UnknownSubnet = 4,
  ResponderFailed = 5,  // stored seed unusable, or the responder's SPAKE2 step failed
  ConfirmFailed = 6,    // the responder's tag failed the initiator's check
};

std::expected<PairingFrame, PairingError> decode_pairing_frame(std::span<const uint8_t> body);

std::vector<uint8_t> hello_frame(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro);
std::vector<uint8_t> announce_frame(uint64_t epoch);
std::vector<uint8_t> spake1_frame(std::span<const uint8_t> msg);
std::vector<uint8_t> spake2_frame(std::span<const uint8_t> msg, const Tag& tag);
std::vector<uint8_t> confirm_frame(const Tag& tag);
std::vector<uint8_t> done_frame(bool ok);
std::vector<uint8_t> seed_frame(const store::Seed& seed, uint64_t epoch, std::span<const store::RosterEntry> members,
                                std::span<const store::Tombstone> tombstones);
std::vector<uint8_t> abort_frame(AbortReason reason, uint64_t value);

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort".
std::string_view frame_kind_name(const PairingFrame& frame);
// Protocol "expected {}, got {}".
PairingError unexpected_frame_error(std::string_view expected, const PairingFrame& frame);
// What an initiator reports for a received Abort; `subnet` is the name it asked for.
PairingError abort_reason_error(uint8_t reason, uint64_t value, std::string_view subnet);

}  // namespace kiv::pairing
