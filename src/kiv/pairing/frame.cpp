/*
 * Converts between ceremony frames and the byte bodies that travel on the wire. Decoding reads the
 * tag byte through a FrameCursor, then takes the fields in wire order, and the first field that
 * fails ends it with that field's error. Each builder starts from a body holding only the tag and
 * appends the same fields in the same order, so a layout change has to be made on both sides. The
 * remaining functions name a decoded frame and turn unexpected frames and received aborts into
 * PairingErrors. The length prefix is not handled here.
 */
#include "kiv/pairing/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"

namespace kiv::pairing {
namespace {

// The values are the wire tags, numbered by position from kAbort = 0 to kSeed = 7, so inserting or
// reordering an entry would change the protocol.
enum WireTag : uint8_t { kAbort = 0, kHello, kAnnounce, kSpake1, kSpake2, kConfirm, kDone, kSeed };

// Takes exactly N bytes and copies them into an array of their own. Too few bytes is an ordinary
// decode error; a successful take of another size means a broken cursor, which goes to
// broken_invariant with the given text.
template <size_t N>
std::expected<std::array<uint8_t, N>, PairingError> take_array(FrameCursor& c, const char* invariant) {
  auto bytes = c.take(N);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != N) broken_invariant(invariant);
  std::array<uint8_t, N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::expected<PairingFrame, PairingError> decode_hello(FrameCursor& c) {
  HelloFrame f;
  auto subnet = c.text("subnet name");
  if (!subnet) return std::unexpected(subnet.error());
  auto step = c.u64();
  if (!step) return std::unexpected(step.error());
  f.subnet = std::move(*subnet);
  f.step = *step;
  // Once a single byte follows the step, both texts must be present: a label without a machine id
  // is an error, not a Hello without intro.
  if (c.remaining() > 0) {
    auto label = c.text("intro label");
    if (!label) return std::unexpected(label.error());
    auto machine_id = c.text("intro machine id");
    if (!machine_id) return std::unexpected(machine_id.error());
    f.intro = Intro{std::move(*label), std::move(*machine_id)};
  }
  return f;
}

std::expected<PairingFrame, PairingError> decode_seed(FrameCursor& c) {
  SeedFrame f;
  auto seed = take_array<TOTP_SEED_LEN>(c, "took TOTP_SEED_LEN");
  if (!seed) return std::unexpected(seed.error());
  auto epoch = c.u64();
  if (!epoch) return std::unexpected(epoch.error());
  f.seed = *seed;
  f.epoch = *epoch;
  // A body that ends after the epoch leaves the roster default-constructed.
  if (c.remaining() > 0) {
    auto roster = decode_roster_payload(c);
    if (!roster) return std::unexpected(roster.error());
    f.roster = std::move(*roster);
  }
  return f;
}

std::vector<uint8_t> body(WireTag tag) { return {static_cast<uint8_t>(tag)}; }

}  // namespace

std::expected<PairingFrame, PairingError> decode_pairing_frame(std::span<const uint8_t> bytes) {
  FrameCursor c(bytes);
  auto tag = c.u8();
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case kAbort: {
      auto reason = c.u8();
      if (!reason) return std::unexpected(reason.error());
      auto value = c.u64();
      if (!value) return std::unexpected(value.error());
      // The reason stays a raw byte, so an unknown one still decodes and is judged in
      // abort_reason_error.
      return AbortFrame{*reason, *value};
    }
    case kHello: return decode_hello(c);
    case kAnnounce: {
      auto epoch = c.u64();
      if (!epoch) return std::unexpected(epoch.error());
      return AnnounceFrame{*epoch};
    }
    case kSpake1: {
      auto msg = c.field();
      if (!msg) return std::unexpected(msg.error());
      // The copy lets the frame outlive its input: read_pairing_frame decodes from a local buffer
      // that is gone once it returns.
      return Spake1Frame{std::vector<uint8_t>(msg->begin(), msg->end())};
    }
    case kSpake2: {
      auto msg = c.field();
      if (!msg) return std::unexpected(msg.error());
      auto t = take_array<TAG_LEN>(c, "took TAG_LEN");
      if (!t) return std::unexpected(t.error());
      return Spake2Frame{std::vector<uint8_t>(msg->begin(), msg->end()), *t};
    }
    case kConfirm: {
      auto t = take_array<TAG_LEN>(c, "took TAG_LEN");
      if (!t) return std::unexpected(t.error());
      return ConfirmFrame{*t};
    }
    case kDone: {
      auto ok = c.u8();
      if (!ok) return std::unexpected(ok.error());
      return DoneFrame{*ok != 0};
    }
    case kSeed: return decode_seed(c);
    default: return std::unexpected(PairingError::protocol(fmt::format("unknown frame tag {}", *tag)));
  }
}

std::vector<uint8_t> hello_frame(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro) {
  auto out = body(kHello);
  append_field(out, subnet);
  put_u64(out, step);
  if (intro) {
    append_field(out, intro->label);
    append_field(out, intro->machine_id);
  }
  return out;
}

std::vector<uint8_t> announce_frame(uint64_t epoch) {
  auto out = body(kAnnounce);
  put_u64(out, epoch);
  return out;
}

std::vector<uint8_t> spake1_frame(std::span<const uint8_t> msg) {
  auto out = body(kSpake1);
  append_field(out, msg);
  return out;
}

std::vector<uint8_t> spake2_frame(std::span<const uint8_t> msg, const Tag& tag) {
  auto out = body(kSpake2);
  append_field(out, msg);
  put_raw(out, tag);
  return out;
}

std::vector<uint8_t> confirm_frame(const Tag& tag) {
  auto out = body(kConfirm);
  put_raw(out, tag);
  return out;
}

std::vector<uint8_t> done_frame(bool ok) {
  auto out = body(kDone);
  put_u8(out, ok ? 1 : 0);
  return out;
}

std::vector<uint8_t> seed_frame(const store::Seed& seed, uint64_t epoch, std::span<const store::RosterEntry> members,
                                std::span<const store::Tombstone> tombstones) {
  auto out = body(kSeed);
  put_raw(out, seed);
  put_u64(out, epoch);
  append_roster_payload(out, members, tombstones);
  return out;
}

std::vector<uint8_t> abort_frame(AbortReason reason, uint64_t value) {
  auto out = body(kAbort);
  put_u8(out, static_cast<uint8_t>(reason));
  put_u64(out, value);
  return out;
}

std::string_view frame_kind_name(const PairingFrame& frame) {
  // Ordered like the PairingFrame variant, not like the wire tags: index 0 is Hello, whereas tag 0
  // is Abort, which sits at index 7 here.
  static constexpr std::string_view kNames[] = {"Hello", "Announce", "Spake1", "Spake2",
                                                "Confirm", "Done", "Seed", "Abort"};
  return kNames[frame.index()];
}

PairingError unexpected_frame_error(std::string_view expected, const PairingFrame& frame) {
  return PairingError::protocol(fmt::format("expected {}, got {}", expected, frame_kind_name(frame)));
}

// ResponderFailed and ConfirmFailed give the same error, so the joiner's report does not tell them
// apart. An Abort carries no subnet name, which is why the caller passes the one it asked for.
PairingError abort_reason_error(uint8_t reason, uint64_t value, std::string_view subnet) {
  switch (reason) {
    case static_cast<uint8_t>(AbortReason::Busy): return PairingError::refused(RateDecision::busy());
    case static_cast<uint8_t>(AbortReason::RateLimited):
      return PairingError::refused(RateDecision::rate_limited(value));
    case static_cast<uint8_t>(AbortReason::TotpWindow): return PairingError::totp_window();
    case static_cast<uint8_t>(AbortReason::UnknownSubnet): return PairingError::unknown_subnet(std::string(subnet));
    case static_cast<uint8_t>(AbortReason::ResponderFailed):
    case static_cast<uint8_t>(AbortReason::ConfirmFailed):
      return PairingError::spake_failed(SpakeError::confirm_failed());
    default: return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
  }
}

}  // namespace kiv::pairing
