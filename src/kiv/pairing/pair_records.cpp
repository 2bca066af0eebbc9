/*
 * Turns what a QUIC connection shows of its remote side into records: a hex id, an address as
 * JSON, a saved peer address and roster entries. One address lookup feeds the rest, and an empty
 * result is treated differently by each: seeding and the responder's entry are skipped, while the
 * joiner's entry is stored without an address. The roster functions change only the store passed
 * in, so the caller has to save it.
 */
#include "kiv/pairing/pair_records.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/pairing/ntp.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/store/machine_id.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::pairing {

runtime::Task<uint64_t> pair_now(CeremonyClock clock) { co_return co_await corrected_now_async(clock); }

std::string peer_pubkey_hex(const quic::Connection& conn) { return quic::endpoint_identity(conn.remote_id()).to_hex(); }

std::optional<json::Value> peer_addr_json(const quic::Connection& conn) {
  auto addr = quic::remote_endpoint_addr(conn);
  if (addr.addrs.empty()) return std::nullopt;
  return quic::endpoint_addr_to_json(addr);
}

void seed_peer_addr(const quic::Connection& conn, std::string_view peer_hex) {
  auto addr = peer_addr_json(conn);
  if (!addr) return;
  // The address is moved into the call and must not be read afterwards. A failed save ends in a
  // diagnostic line, so the caller's ceremony goes on.
  if (auto saved = store::record_peer_addr(store::peer_addrs_path(), peer_hex, std::move(*addr)); !saved)
    diag_line(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", peer_hex, saved.error().message));
}

void responder_roster_entry(store::RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                            uint64_t now) {
  std::string member = peer_pubkey_hex(conn);
  auto addr = peer_addr_json(conn);
  if (!addr) return;
  for (auto& m : roster.members) {
    if (m.subnet == subnet && m.pubkey_hex == member) {
      // Label, machine id and last-seen text of a known entry stay as they were, and the return
      // keeps the upsert below from replacing them.
      m.address = std::move(*addr);
      return;
    }
  }
  roster.upsert(store::RosterEntry{member, std::string(subnet), "", "", std::move(*addr), std::to_string(now), 0});
}

void add_self_to_roster(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                        uint64_t now) {
  // A machine name or id that cannot be had becomes an empty string, so the entries are still
  // written.
  std::string label = store::machine_name().value_or("");
  std::string machine = store::machine_id().value_or("");
  uint64_t epoch = store::read_epoch().value();
  std::string last_seen = std::to_string(now);
  for (const auto& record : subnets.subnets)
    roster.add_or_update(record.name, own_hex, label, machine, std::nullopt, last_seen, epoch);
}

store::UpsertOutcome joiner_roster_entry(store::RosterStore& roster, std::string_view subnet,
                                         std::string_view joiner_hex, const std::optional<Intro>& intro,
                                         const quic::Connection& conn, uint64_t now) {
  // Without an intro the label and machine id are empty. The time is stored as decimal text, so
  // 1700000000 becomes "1700000000".
  return roster.upsert(store::RosterEntry{std::string(joiner_hex), std::string(subnet),
                                          intro ? intro->label : std::string(),
                                          intro ? intro->machine_id : std::string(), peer_addr_json(conn),
                                          std::to_string(now), 0});
}

}  // namespace kiv::pairing
