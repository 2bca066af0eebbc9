/*
 * Handles one incoming pairing connection on a member: takes the ceremony gate or turns the peer
 * away, loads the stores, runs the responder under a time limit and records a successful joiner.
 * The gate stays held through the recording, so the rate limiter and the roster update belong to
 * one ceremony at a time. It is released before the wait for the peer's close.
 */
#include "kiv/pairing/responder_host.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/pairing/pair_records.hpp"
#include "kiv/pairing/quic_link.hpp"
#include "kiv/pairing/responder.hpp"
#include "kiv/runtime/time.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/update_lock.hpp"
#include "kiv/wan/registry_host.hpp"

namespace kiv::pairing {

using runtime::Task;

namespace {

// In this order: the joiner's address, then under the roster's update lock this node's own entries, the
// eviction of earlier ids of the joiner's machine, the joiner's tombstone removed, its entry, the save.
Task<void> record_joiner(const quic::Connection& conn, const ResponderOutcome& joined,
                         const store::SubnetStore& attached, const std::string& own_hex, uint64_t started, CeremonyClock clock) {
  seed_peer_addr(conn, joined.joiner_hex);
  // Read again after the ceremony, so the joiner's entry carries the time of recording, while this
  // node's own entries keep the start time.
  const uint64_t now = co_await pair_now(clock);
  auto saved = store::update_store_file<store::RosterStore>(store::roster_path(), [&](store::RosterStore& roster) {
    // Repeated here because the roster prepared for the ceremony is a separate object in memory;
    // this one is the store being updated and saved.
    add_self_to_roster(roster, attached, own_hex, started);
    // Eviction needs the label and machine id, which only an intro supplies.
    if (joined.intro) {
      (void)wan::evict_rekeyed_machine(roster, joined.subnet, joined.joiner_hex, joined.intro->label,
                                       joined.intro->machine_id, store::registry_dir());
    }
    roster.remove_tombstone(joined.subnet, joined.joiner_hex);
    (void)joiner_roster_entry(roster, joined.subnet, joined.joiner_hex, joined.intro, conn, now);
    return roster.save();
  });
  if (saved) {
    diag_line(fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joined.joiner_hex, escape_control(joined.subnet)));
  } else {
    diag_line(fmt::format("PAIRING_ROSTER_SAVE_FAIL: {}", saved.error().to_string()));
  }
}

}  // namespace

// Connection, identity, gate and timers are taken by value, so the coroutine frame keeps them
// alive across its suspensions.
Task<void> respond_ceremony(quic::Connection conn, proto::NodeIdentity own, std::shared_ptr<CeremonyGate> gate,
                            PairTimers timers) {
  // Does not wait for the lock: a second joiner is closed at once with the code and reason that
  // pairing_refusal_from_close recognises.
  auto held = gate->mu.try_lock();
  if (!held) {
    conn.close(kPairingBusyCode, kPairingBusyReason);
    co_return;
  }
  auto subnets = store::SubnetStore::load();
  // Must precede the uses below, so that the responder's subnet lookup and both refreshes of this
  // node's entries work from the same list.
  store::AttachmentStore::load().retain_attached(subnets.subnets);
  auto roster = store::RosterStore::load();
  const std::string own_hex = own.to_hex();
  const uint64_t now = co_await pair_now(timers.clock);
  // The roster handed to the joiner already holds this node's fresh entry.
  add_self_to_roster(roster, subnets, own_hex, now);
  auto link = quic_pairing_conn(conn);
  auto outcome = co_await runtime::with_timeout(
      timers.ceremony_limit, run_responder(*link, own, subnets, roster, gate->limiter, now, timers.hello_timeout));
  // An empty outer result means the whole ceremony ran out of time; an error inside it is the
  // responder's own, a missing Hello included.
  if (!outcome) {
    gate->fail_lines.write(fmt::format("PAIRING_TIMEOUT: ceremony exceeded {}s", whole_seconds(timers.ceremony_limit)));
  } else if (!*outcome) {
    gate->fail_lines.write(fmt::format("PAIRING_ATTEMPT_FAIL: {}", fail_text(outcome->error().to_string())));
  } else {
    co_await record_joiner(conn, **outcome, subnets, own_hex, now, timers.clock);
  }
  // Released first, so the wait for this joiner to close, 10 s by default, does not make the next
  // one find the host busy.
  held->release();
  (void)co_await runtime::with_timeout(timers.joiner_close_wait, conn.closed());
}

}  // namespace kiv::pairing
