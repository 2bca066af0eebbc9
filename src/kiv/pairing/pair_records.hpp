// What the pair host records about the other side of a ceremony, shared by the joiner and the responder:
// the ceremony clock, the peer's id and address, its address in peer-addrs.json, and the roster entries of
// this node and of the peer. The roster helpers change the store they are given in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/json/value.hpp"
#include "kiv/pairing/frame.hpp"
#include "kiv/pairing/ntp.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::pairing {

// The ceremony clock (Unix seconds); its probe never holds a worker.
runtime::Task<uint64_t> pair_now(CeremonyClock clock);

std::string peer_pubkey_hex(const quic::Connection& conn);
// The remote address as JSON; none when it holds no transport address.
std::optional<json::Value> peer_addr_json(const quic::Connection& conn);
// Records the peer's address in peer-addrs.json; a failed save is reported on stderr
// ("PEER_ADDR_SEED_FAIL:{}: {}").
void seed_peer_addr(const quic::Connection& conn, std::string_view peer_hex);

// The joiner's record of the member: only its address changes when the roster knows it already.
void responder_roster_entry(store::RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                            uint64_t now);
// This node's own entry in every subnet of `subnets`, refreshed (machine name, machine id, epoch, `now`).
void add_self_to_roster(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                        uint64_t now);
// The responder's record of the joiner: inserted when the roster has none for (joiner, subnet).
store::UpsertOutcome joiner_roster_entry(store::RosterStore& roster, std::string_view subnet,
                                         std::string_view joiner_hex, const std::optional<Intro>& intro,
                                         const quic::Connection& conn, uint64_t now);

}  // namespace kiv::pairing
