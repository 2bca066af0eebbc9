/*
 * Runs the joiner's half of the ceremony as one strict sequence of sends and reads on a single
 * stream. The epoch from the Announce and the step from the Hello go into the context that starts
 * the key exchange, and the responder's tag is checked before this side's own tag is sent. Only
 * after a positive Done is a Seed read, and the stores are touched last, so an earlier failure
 * leaves them unchanged.
 */
#include "kiv/pairing/initiator.hpp"

#include <fmt/format.h>

#include "kiv/crypto/secret.hpp"
#include "kiv/pairing/frame_io.hpp"
#include "kiv/pairing/transcript.hpp"

namespace kiv::pairing {
namespace {

using Result = std::expected<void, PairingError>;

template <class T>
std::unexpected<PairingError> fail(const std::expected<T, PairingError>& r) {
  return std::unexpected(r.error());
}

}  // namespace

Task<Result> run_initiator(PairingConn& conn, proto::NodeIdentity own, std::string subnet, std::string code,
                           store::SubnetStore& subnets, store::RosterStore& roster, uint64_t now, uint64_t step_back,
                           std::optional<Intro> intro) {
  // Set up before the first suspension, so the early error returns are covered too.
  const crypto::WipeOnExit wipe_code(code);
  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::unexpected(link_failure("open_bi: ", opened.error()));
  // The stream is owned by opened, which must stay alive as long as this reference is used.
  PairingStream& stream = **opened;
  auto responder = remote_node_identity(conn);
  if (!responder) co_return fail(responder);

  uint64_t current = totp_step(now);
  // The guard prevents unsigned wrap-around: with current 0 and step_back 1 the step is 0, not
  // 2^64 - 1; with current 100 it is 99.
  uint64_t step = current > step_back ? current - step_back : 0;
  std::vector<uint8_t> hello_body = hello_frame(subnet, step, intro);
  auto sent = co_await write_pairing_frame(stream, hello_body);
  if (!sent) co_return sent;

  auto frame = co_await read_pairing_frame(stream);
  if (!frame) co_return fail(frame);
  if (auto* abort = std::get_if<AbortFrame>(&*frame)) {
    co_return std::unexpected(abort_reason_error(abort->reason, abort->value, subnet));
  }
  auto* announce = std::get_if<AnnounceFrame>(&*frame);
  if (!announce) co_return std::unexpected(unexpected_frame_error("Announce", *frame));

  // The step is the one sent in the Hello, so a retry binds the earlier step. The epoch is taken
  // here because announce points into frame, which the next read overwrites.
  PairingContext ctx{subnet, announce->epoch, step, own, *responder};
  InitiatorStart start = initiator_start(ctx, code);
  std::vector<uint8_t> spake1_body = spake1_frame(start.m1);
  sent = co_await write_pairing_frame(stream, spake1_body);
  if (!sent) co_return sent;

  frame = co_await read_pairing_frame(stream);
  if (!frame) co_return fail(frame);
  if (auto* abort = std::get_if<AbortFrame>(&*frame)) {
    co_return std::unexpected(abort_reason_error(abort->reason, abort->value, subnet));
  }
  auto* spake2 = std::get_if<Spake2Frame>(&*frame);
  if (!spake2) co_return std::unexpected(unexpected_frame_error("Spake2", *frame));
  {
    auto finished = initiator_finish(std::move(start.state), spake2->msg, spake2->tag);
    if (!finished) {
      // If the Abort cannot be written, that link error is returned instead of the failed
      // confirmation.
      auto refused = co_await send_refusal(stream, AbortReason::ConfirmFailed, 0);
      if (!refused) co_return refused;
      co_return std::unexpected(PairingError::spake_failed(finished.error()));
    }
    std::vector<uint8_t> confirm_body = confirm_frame(finished->initiator_tag);
    sent = co_await write_pairing_frame(stream, confirm_body);
    if (!sent) co_return sent;
    (void)co_await stream.finish();
  }  // the shared key is dropped (and wiped) once the tags are settled

  frame = co_await read_pairing_frame(stream);
  if (!frame) co_return fail(frame);
  if (auto* abort = std::get_if<AbortFrame>(&*frame)) {
    co_return std::unexpected(abort_reason_error(abort->reason, abort->value, subnet));
  }
  auto* done = std::get_if<DoneFrame>(&*frame);
  if (!done) co_return std::unexpected(unexpected_frame_error("Done", *frame));
  if (!done->ok) co_return std::unexpected(PairingError::spake_failed(SpakeError::confirm_failed()));

  // After a positive Done an Abort has no case of its own, so one arriving here is reported as an
  // unexpected frame.
  frame = co_await read_pairing_frame(stream);
  if (!frame) co_return fail(frame);
  auto* seed = std::get_if<SeedFrame>(&*frame);
  if (!seed) co_return std::unexpected(unexpected_frame_error("Seed", *frame));
  auto created = subnets.create(subnet, seed->seed, seed->epoch);
  // Any other store error returns before the roster is touched.
  if (!created && created.error().kind != store::SubnetError::AlreadyExists) {
    co_return std::unexpected(PairingError::protocol(fmt::format("seed store: {}", created.error().to_string())));
  }
  apply_roster_payload(roster, subnet, seed->roster.members, seed->roster.tombstones);
  co_return Result{};
}

}  // namespace kiv::pairing
