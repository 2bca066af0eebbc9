/*
 * Runs the member's side of one pairing ceremony over an abstract connection. The Hello is read
 * under its own time limit, then the subnet name and the rate limiter decide on admission, and
 * only an admitted joiner reaches the key exchange. That part runs as a separate coroutine with a
 * single result, so one place reports success or failure to the limiter. The seed is sent last,
 * after the joiner's confirmation tag has been verified.
 */
#include "kiv/pairing/responder.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/duration.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/pairing/frame_io.hpp"
#include "kiv/pairing/transcript.hpp"
#include "kiv/runtime/time.hpp"

namespace kiv::pairing {
namespace {

using Outcome = std::expected<ResponderOutcome, PairingError>;
using Step = std::expected<void, PairingError>;

// Owns the stream and the Hello. run_responder keeps it in its coroutine frame, because later
// steps hold references into it.
struct Opening {
  std::unique_ptr<PairingStream> stream;
  HelloFrame hello;
};

// The stream and its first frame, which must be a Hello (anything else: nothing is sent).
Task<std::expected<Opening, PairingError>> accept_hello(PairingConn& conn) {
  auto accepted = co_await conn.accept_bi();
  if (!accepted) co_return std::unexpected(link_failure("accept_bi: ", accepted.error()));
  // Checked before any frame is read. run_responder dereferences the same lookup without a test
  // and relies on this check having passed.
  auto joiner = remote_node_identity(conn);
  if (!joiner) co_return std::unexpected(joiner.error());
  auto frame = co_await read_pairing_frame(**accepted);
  if (!frame) co_return std::unexpected(frame.error());
  auto* hello = std::get_if<HelloFrame>(&*frame);
  if (!hello) co_return std::unexpected(unexpected_frame_error("Hello", *frame));
  co_return Opening{std::move(*accepted), std::move(*hello)};
}

// After a refusal: its own error, unless writing the Abort failed.
std::unexpected<PairingError> refused_with(const Step& sent, PairingError error) {
  // A failed write of the Abort takes precedence, so the caller then sees the link's error instead
  // of the reason for refusing.
  if (!sent) return std::unexpected(sent.error());
  return std::unexpected(std::move(error));
}

// The stream and the Hello are references into the caller's Opening, which must outlive the
// exchange. The roster is this subnet's part only, so entries of other subnets do not reach the
// joiner.
struct Admitted {
  PairingStream& stream;
  proto::NodeIdentity own;
  proto::NodeIdentity joiner;
  const HelloFrame& hello;
  store::RosterStore roster;  // of the Hello's subnet, as it stood at admission
  std::optional<store::Seed> seed;
  uint64_t epoch;
  uint64_t now;
};

Task<Step> respond_admitted(Admitted a) {
  // Comes before the seed is used. A refusal here still counts as a failed ceremony, because the
  // limiter has already admitted the joiner.
  if (!within_step_window(totp_step(a.now), a.hello.step)) {
    Step sent = co_await send_refusal(a.stream, AbortReason::TotpWindow, 0);
    co_return refused_with(sent, PairingError::totp_window());
  }
  if (!a.seed) {
    Step sent = co_await send_refusal(a.stream, AbortReason::ResponderFailed, 0);
    co_return refused_with(sent, PairingError::protocol("stored seed is malformed"));
  }
  // The code is derived at the joiner's step, not this node's, so both sides can agree on it even
  // when their clocks fall in different steps within the window.
  std::string code = pairing_code_for_step(*a.seed, a.hello.step);
  // Covers the early returns below, where the explicit wipe is not reached.
  const crypto::WipeOnExit wipe_code(code);
  std::vector<uint8_t> announce_body = announce_frame(a.epoch);
  auto sent = co_await write_pairing_frame(a.stream, announce_body);
  if (!sent) co_return sent;

  auto frame = co_await read_pairing_frame(a.stream);
  if (!frame) co_return std::unexpected(frame.error());
  // An Abort from the joiner at this point is reported as a failed confirmation, not as an
  // unexpected frame.
  if (std::holds_alternative<AbortFrame>(*frame)) {
    co_return std::unexpected(PairingError::spake_failed(SpakeError::confirm_failed()));
  }
  auto* spake1 = std::get_if<Spake1Frame>(&*frame);
  if (!spake1) co_return std::unexpected(unexpected_frame_error("Spake1", *frame));
  // Ties the exchange to the subnet, epoch, step and both identities. The joiner's identity goes
  // before this node's, and the order matters because both have the same type.
  PairingContext ctx{a.hello.subnet, a.epoch, a.hello.step, a.joiner, a.own};
  auto exchanged = responder_exchange(ctx, code, spake1->msg);
  // The code is not needed after the exchange, so it is wiped before the next network waits
  // instead of lingering until the coroutine ends.
  crypto::wipe(code);
  if (!exchanged) {
    Step sent = co_await send_refusal(a.stream, AbortReason::ResponderFailed, 0);
    co_return refused_with(sent, PairingError::spake_failed(exchanged.error()));
  }
  std::vector<uint8_t> spake2_body = spake2_frame(exchanged->m2, exchanged->responder_tag);
  sent = co_await write_pairing_frame(a.stream, spake2_body);
  if (!sent) co_return sent;

  frame = co_await read_pairing_frame(a.stream);
  if (!frame) co_return std::unexpected(frame.error());
  if (std::holds_alternative<AbortFrame>(*frame)) {
    co_return std::unexpected(PairingError::spake_failed(SpakeError::confirm_failed()));
  }
  auto* confirm = std::get_if<ConfirmFrame>(&*frame);
  if (!confirm) co_return std::unexpected(unexpected_frame_error("Confirm", *frame));
  bool verified = responder_verify(exchanged->state, confirm->tag).has_value();
  if (!verified) {
    // The joiner is told of the rejection before the stream is finished. The result of finishing
    // is dropped, since the outcome is already a failed confirmation.
    std::vector<uint8_t> rejected_body = done_frame(false);
    sent = co_await write_pairing_frame(a.stream, rejected_body);
    if (!sent) co_return sent;
    (void)co_await a.stream.finish();
    co_return std::unexpected(PairingError::spake_failed(SpakeError::confirm_failed()));
  }
  std::vector<uint8_t> done_body = done_frame(true);
  // Done goes out before the seed frame, and a failed write of either one makes the whole ceremony
  // count as failed.
  sent = co_await write_pairing_frame(a.stream, done_body);
  if (!sent) co_return sent;
  if (!a.seed) broken_invariant("seed present on the confirm-success path");
  std::vector<uint8_t> seed_body = seed_frame(*a.seed, a.epoch, a.roster.members, a.roster.tombstones);
  sent = co_await write_pairing_frame(a.stream, seed_body);
  if (!sent) co_return sent;
  (void)co_await a.stream.finish();
  co_return Step{};
}

}  // namespace

Task<Outcome> run_responder(PairingConn& conn, proto::NodeIdentity own, const store::SubnetStore& subnets,
                            const store::RosterStore& roster, RateLimiter& limiter, uint64_t now,
                            std::chrono::milliseconds hello_timeout) {
  // The result has two layers: the outer one is empty when time ran out, the inner one holds the
  // error of accepting or reading. Both exits come before the limiter is asked, so neither counts
  // as a failure.
  auto opening = co_await runtime::with_timeout(hello_timeout, accept_hello(conn));
  if (!opening) co_return std::unexpected(PairingError::io(fmt::format("no Hello within {}", duration_text(hello_timeout, DurationStyle::WholeUnit))));
  if (!*opening) co_return std::unexpected(opening->error());
  PairingStream& stream = *(*opening)->stream;
  const HelloFrame& hello = (*opening)->hello;
  proto::NodeIdentity joiner = *remote_node_identity(conn);

  std::optional<store::SubnetRecord> record = subnets.find(hello.subnet);
  // A name not held is told so every time: it opens no gate, so no wait of any name grows by it.
  if (!record) {
    Step sent = co_await send_refusal(stream, AbortReason::UnknownSubnet, 0);
    co_return refused_with(sent, PairingError::unknown_subnet(hello.subnet));
  }
  // From an Allowed answer on, the gate is active and one of the finish calls below must follow.
  // Busy and RateLimited return without one, since they did not start a ceremony.
  RateDecision decision = limiter.try_begin(hello.subnet, now);
  if (decision.kind == RateDecision::Kind::Busy) {
    Step sent = co_await send_refusal(stream, AbortReason::Busy, 0);
    co_return refused_with(sent, PairingError::refused(decision));
  }
  if (decision.kind == RateDecision::Kind::RateLimited) {
    Step sent = co_await send_refusal(stream, AbortReason::RateLimited, decision.retry_after_secs);
    co_return refused_with(sent, PairingError::refused(decision));
  }

  // Named, not a temporary inside the co_await expression: GCC 12 mishandles the lifetime of such
  // temporaries in coroutines.
  Admitted admitted{stream, own, joiner, hello, roster.for_subnet(hello.subnet), record->seed_bytes(), record->epoch,
                    now};
  auto result = co_await respond_admitted(std::move(admitted));
  // Every error after admission ends here, write failures included. The wait runs from the
  // ceremony's start: a first failure with `now` 1000 blocks the name until 1001. A run cut off
  // before either finish call leaves the gate active until try_begin expires it after 60 s.
  if (!result) {
    limiter.finish_failed(hello.subnet, now);
    co_return std::unexpected(result.error());
  }
  limiter.finish_ok(hello.subnet);
  co_return ResponderOutcome{joiner.to_hex(), hello.subnet, hello.intro};
}

}  // namespace kiv::pairing
