// What a network host is given to run the seed proof: the membership source (the subnets the node claims,
// with their current and previous seeds) and the proof context (roster, peer status and seed callbacks).
// The host's caller supplies both; every callback may be called from several exchanges at once, so it must
// be thread-safe, and copies of a context share the callables' state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::mesh {

struct PreviousSeed {
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
};

struct MembershipEntry {
  std::string subnet;
  std::vector<uint8_t> seed;  // the current seed, of any length
  uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
};

// Called once per node connection, just before its exchange.
using MembershipSource = std::function<std::vector<MembershipEntry>()>;

// Name to entry; of two entries with one name the later wins.
using SnapshotMap = std::map<std::string, MembershipEntry>;
SnapshotMap snapshot_map(const std::vector<MembershipEntry>& snapshot);

// What the host knows of a peer in a subnet. No answer acts as AllowPrevious.
enum class PeerStatus : uint8_t { AllowPrevious = 0, Deny = 1, CurrentOnly = 2 };

struct RosterGossip {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  bool operator==(const RosterGossip&) const = default;
};

struct ProofContext {
  // The entries to gossip for the subnets the peer proved, given the node's own address (JSON).
  std::function<RosterGossip(const std::set<std::string>& proven, const json::Value& own_addr)> roster_source;
  std::function<void(std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones)> roster_sink;
  std::function<std::optional<PeerStatus>(const std::string& subnet, const std::string& peer_hex)> peer_status;
  std::function<void(const std::string& subnet, std::vector<uint8_t> seed, uint64_t epoch)> seed_sink;
};

}  // namespace kiv::mesh
