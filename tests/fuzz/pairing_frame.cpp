// The pairing frame decoder: any body decodes or is refused with a PairingError; a decoded frame built again
// with its builder decodes to the same frame (the builders write what the decoder reads).
#include <type_traits>

#include "fuzz_check.hpp"
#include "kiv/pairing/frame.hpp"

using namespace kiv;
using namespace kiv::pairing;

namespace {

std::vector<uint8_t> rebuild(const PairingFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::vector<uint8_t> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, HelloFrame>) return hello_frame(f.subnet, f.step, f.intro);
        if constexpr (std::is_same_v<F, AnnounceFrame>) return announce_frame(f.epoch);
        if constexpr (std::is_same_v<F, Spake1Frame>) return spake1_frame(f.msg);
        if constexpr (std::is_same_v<F, Spake2Frame>) return spake2_frame(f.msg, f.tag);
        if constexpr (std::is_same_v<F, ConfirmFrame>) return confirm_frame(f.tag);
        if constexpr (std::is_same_v<F, DoneFrame>) return done_frame(f.ok);
        if constexpr (std::is_same_v<F, SeedFrame>) return seed_frame(f.seed, f.epoch, f.roster.members, f.roster.tombstones);
        if constexpr (std::is_same_v<F, AbortFrame>) return abort_frame(static_cast<AbortReason>(f.reason), f.value);
      },
      frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = decode_pairing_frame(fuzz::as_bytes(data, size));
  if (!frame) return 0;
  FUZZ_CHECK(!frame_kind_name(*frame).empty());
  const auto body = rebuild(*frame);
  auto again = decode_pairing_frame(body);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *frame);
  (void)unexpected_frame_error("Hello", *frame);
  if (const auto* abort = std::get_if<AbortFrame>(&*frame)) (void)abort_reason_error(abort->reason, abort->value, "s");
  return 0;
}
