/*
 * Runs the joining node's half of pairing, from finding a member to writing the result to disk.
 * join_ceremony gets a connection from dial_responder, runs the initiator over it through attempt,
 * and passes what arrived to record_join. The seed and roster entries a member sends land first in
 * two in-memory stores owned by join_ceremony; they reach the files after a ceremony has
 * succeeded, so a failed or timed-out one leaves subnet.json and the roster untouched. A SPAKE2
 * failure earns one more dial and attempt, while other failures end the join at once.
 */
#include "kiv/pairing/joiner.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/crypto/secret.hpp"
#include "kiv/pairing/initiator.hpp"
#include "kiv/pairing/labels.hpp"
#include "kiv/pairing/meet.hpp"
#include "kiv/pairing/pair_records.hpp"
#include "kiv/pairing/quic_link.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/runtime/time.hpp"
#include "kiv/store/machine_id.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/update_lock.hpp"

namespace kiv::pairing {

using runtime::Task;

namespace {

// All or nothing: if either the machine name or the machine id is missing, the ceremony runs with
// no intro at all.
std::optional<Intro> own_intro() {
  auto label = store::machine_name();
  auto machine = store::machine_id();
  if (!label || !machine) return std::nullopt;
  return Intro{*label, *machine};
}

using Attempt = std::optional<std::expected<void, PairingError>>;

// One initiator ceremony under the limit; none when the limit passed. The stores start empty, so afterwards
// they hold exactly what the member sent; the records apply that to the files as they are then.
Task<Attempt> attempt(quic::Connection conn, proto::NodeIdentity own, std::string subnet, std::string code,
                      uint64_t step_back, std::optional<Intro> intro, std::chrono::milliseconds limit,
                      CeremonyClock clock, store::SubnetStore* received_subnets, store::RosterStore* received_roster) {
  // The code was passed by value, so this coroutine holds a copy of its own, which the wipe in
  // join_ceremony does not reach.
  const crypto::WipeOnExit wipe_code(code);
  auto link = quic_pairing_conn(conn);
  // Read before the limit starts to run, so waiting for the clock does not use up the ceremony's
  // time.
  const uint64_t now = co_await pair_now(clock);
  co_return co_await runtime::with_timeout(limit, run_initiator(*link, own, subnet, code, *received_subnets,
                                                                *received_roster, now, step_back, intro));
}

// Records in this order: the member's address, the seed (subnet.json), the roster (received entries, the
// member's entry, this node's own entries in every subnet it now holds).
Task<PairJoinOutcome> record_join(const quic::Connection& conn, const std::string& subnet, const std::string& own_hex,
                                  const store::SubnetStore& received_subnets,
                                  const store::RosterStore& received_roster, CeremonyClock clock) {
  // Done before either file is updated, so the member's address stays recorded even if a later
  // step fails.
  seed_peer_addr(conn, peer_pubkey_hex(conn));
  const uint64_t now = co_await pair_now(clock);
  auto joined = received_subnets.find(subnet);
  auto seed = joined ? joined->seed_bytes() : std::nullopt;
  // Covers both a subnet the ceremony did not deliver and an entry whose seed cannot be read;
  // either way subnet.json has not been touched yet.
  if (!seed) co_return std::unexpected(PairJoinError::other("seed save: the ceremony gave no usable seed"));
  std::optional<store::SubnetStore> subnets;
  auto seed_saved = store::update_store_file<store::SubnetStore>(
      store::subnet_path(), [&](store::SubnetStore& fresh) -> std::expected<void, store::SubnetError> {
        // A subnet this node holds already keeps its stored seed and epoch.
        (void)fresh.create(subnet, *seed, joined->epoch);
        auto saved = fresh.save();
        // Copied out just when the save succeeded, so the roster step works from the subnets as
        // they are on disk, including those held before this join.
        if (saved) subnets = fresh;
        return saved;
      });
  if (!seed_saved) co_return std::unexpected(PairJoinError::other(fmt::format("seed save: {}", seed_saved.error().to_string())));
  auto roster_saved = store::update_store_file<store::RosterStore>(
      store::roster_path(), [&](store::RosterStore& roster) {
        for (const auto& m : received_roster.members) roster.upsert(m);
        for (const auto& t : received_roster.tombstones) roster.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
        // Both entries made here carry the same `now`, read once before the file updates began.
        responder_roster_entry(roster, subnet, conn, now);
        // `subnets` is set by this point, because a failed seed save has already returned.
        add_self_to_roster(roster, *subnets, own_hex, now);
        return roster.save();
      });
  // Nothing is rolled back: after a roster failure the seed stays in subnet.json, and a repeated
  // join finds the subnet already held.
  if (!roster_saved)
    co_return std::unexpected(PairJoinError::other(fmt::format("roster save: {}", roster_saved.error().to_string())));
  co_return fmt::format("joined subnet '{}'", subnet);
}

}  // namespace

std::string join_error_display(const PairJoinError& error) {
  using Kind = PairJoinError::Kind;
  switch (error.kind) {
    case Kind::NoSeedHolder:
      return fmt::format("no seed-holder found: {}", error.text);
    case Kind::ConfirmFailed:
      return "pairing confirmation failed (wrong code?)";
    case Kind::Refused:
      // Tests whether a delay is present, not its value: a delay of 0 still prints "retry in 0s",
      // and no delay at all means the responder was busy.
      return error.retry_after ? fmt::format("rate-limited \u2014 retry in {}s", *error.retry_after)
                               : std::string("responder busy with another ceremony");
    case Kind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", error.text);
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return error.text;
  }
  // Reached just for a kind outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new kind lacks a case.
  return error.text;
}

// Narrows the ceremony's errors to what the user can act on. Io and Protocol both become Other and
// keep their text; TotpWindow and Spake drop theirs, since their display text is fixed.
PairJoinError join_error_from_pairing(const PairingError& error) {
  switch (error.kind) {
    case PairingError::Kind::Io:
    case PairingError::Kind::Protocol:
      return PairJoinError::other(error.text);
    case PairingError::Kind::Refused:
      // The delay is carried over for a rate limit alone; the other refusals become "busy", which
      // is told apart by the absent delay.
      if (error.refusal.kind == RateDecision::Kind::RateLimited)
        return PairJoinError::refused(error.refusal.retry_after_secs);
      return PairJoinError::refused(std::nullopt);
    case PairingError::Kind::TotpWindow:
      return PairJoinError::clock_skew();
    case PairingError::Kind::UnknownSubnet:
      return PairJoinError::unknown_subnet(error.text);
    // join_ceremony answers a first Spake failure with a retry and calls this function for the
    // other kinds.
    case PairingError::Kind::Spake:
      return PairJoinError::confirm_failed();
  }
  return PairJoinError::other(error.to_string());
}

// Reaches a member in one of two ways. A given address gets a single connection attempt and no
// fallback to rendezvous; without one, meet_seek is repeated until it yields a connection or the
// time is up.
Task<std::expected<quic::Connection, PairJoinError>> dial_responder(runtime::Executor ex, quic::Endpoint endpoint,
                                                                    std::string subnet,
                                                                    std::optional<quic::EndpointAddr> responder,
                                                                    PairTimers timers) {
  if (responder) {
    auto conn = co_await endpoint.connect(*responder, std::string(kPairAlpn));
    if (conn) co_return *conn;
    // A member busy with another ceremony may turn us away before our handshake is confirmed.
    if (pairing_refusal_from_close(conn.error())) co_return std::unexpected(PairJoinError::refused(std::nullopt));
    co_return std::unexpected(PairJoinError::no_seed_holder(
        quic::EndpointError{quic::EndpointError::Kind::Connect, conn.error().message}.to_string()));
  }
  // Measured on the steady clock, so a change of the system time cannot stretch or cut the search.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Worked out anew on each pass: the search can outlast a step, and the ids to probe must move
    // along with the member's.
    const uint64_t step = totp_step(co_await pair_now(timers.clock));
    auto conn = co_await meet_seek(ex, endpoint, subnet, step, timers.probe_limit);
    if (conn) co_return *conn;
    // Checked after a failed pass, so at least one pass runs and a pass under way is not cut
    // short. With a give-up time of 75 s, a pass that fails at 74 s is still followed by another.
    if (std::chrono::steady_clock::now() - start >= timers.rendezvous_give_up)
      co_return std::unexpected(PairJoinError::no_seed_holder(conn.error().to_string()));
    // A sleep that reports false ends the search early, with the error of the pass just made.
    if (!co_await runtime::sleep_for(timers.rendezvous_pass_pause))
      co_return std::unexpected(PairJoinError::no_seed_holder(conn.error().to_string()));
  }
}

Task<PairJoinOutcome> join_ceremony(runtime::Executor ex, quic::Endpoint endpoint, std::string subnet,
                                    std::string code, std::optional<quic::EndpointAddr> responder, PairTimers timers) {
  // The code admits whoever holds it while its step lasts: no copy of it outlives the ceremony.
  const crypto::WipeOnExit wipe_code(code);
  const proto::NodeIdentity own = quic::endpoint_identity(endpoint.id());
  const std::optional<Intro> intro = own_intro();
  auto conn = co_await dial_responder(ex, endpoint, subnet, responder, timers);
  if (!conn) co_return std::unexpected(conn.error());

  // Declared out here because attempt fills them through pointers and record_join reads them after
  // the ceremony is over.
  store::SubnetStore received_subnets;
  store::RosterStore received_roster;
  // The result has two layers: an empty optional means the limit passed, and a value holds the
  // ceremony's own success or error. The 0 asks for the current step.
  auto first = co_await attempt(*conn, own, subnet, code, 0, intro, timers.ceremony_limit, timers.clock,
                                &received_subnets, &received_roster);
  if (!first)
    co_return std::unexpected(
        PairJoinError::other(fmt::format("ceremony exceeded {}s", whole_seconds(timers.ceremony_limit))));
  if (!*first) {
    // Just a Spake failure can mean a code one step old. A refusal, an unknown subnet or a clock
    // error would come out the same again, so these are reported straight away.
    if (first->error().kind != PairingError::Kind::Spake) co_return std::unexpected(join_error_from_pairing(first->error()));
    // The code may have rotated just before our Hello: once more, against the previous step.
    *conn = quic::Connection{};
    (void)co_await runtime::sleep_for(timers.retry_pause);
    conn = co_await dial_responder(ex, endpoint, subnet, responder, timers);
    // Once the retry has begun, whatever goes wrong is reported as the failed confirmation that
    // caused it, not as a dial error.
    if (!conn) co_return std::unexpected(PairJoinError::confirm_failed());
    // Emptied so that nothing the first attempt left behind can be recorded along with the
    // second's entries.
    received_subnets = {};
    received_roster = {};
    // The same code again, with step_back 1 in place of 0: it is now checked against the step
    // before the current one.
    auto second = co_await attempt(*conn, own, subnet, code, 1, intro, timers.ceremony_limit, timers.clock,
                                   &received_subnets, &received_roster);
    if (!second || !*second) co_return std::unexpected(PairJoinError::confirm_failed());
    diag_line("(code had just rotated \u2014 accepted against the previous step)");
  }
  co_return co_await record_join(*conn, subnet, own.to_hex(), received_subnets, received_roster, timers.clock);
}

}  // namespace kiv::pairing
