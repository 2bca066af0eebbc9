// Memberships, recording proof contexts and identities for the exchange tests.
#pragma once

#include <map>
#include <mutex>

#include "kiv/mesh/exchange.hpp"

#include "pipe_halves.hpp"

namespace kiv::mesh::testing {

inline std::vector<uint8_t> seed_of(uint8_t b) { return std::vector<uint8_t>(20, b); }

// A subnet at `epoch` with the seed made of byte `b`; with a previous seed (epoch - 1, byte `prev`) when given.
inline MembershipEntry entry(std::string subnet, uint8_t b, uint64_t epoch, std::optional<uint8_t> prev = {}) {
  MembershipEntry e{std::move(subnet), seed_of(b), epoch, std::nullopt};
  if (prev) e.previous = PreviousSeed{seed_of(*prev), epoch - 1};
  return e;
}

struct SeedCall {
  std::string subnet;
  std::vector<uint8_t> seed;
  uint64_t epoch = 0;
  bool operator==(const SeedCall&) const = default;
};

// Everything the callbacks of one node's context were asked and given; thread-safe.
struct Recorder {
  std::mutex mu;
  RosterGossip serve;                          // what roster_source returns
  std::map<std::string, PeerStatus> statuses;  // per subnet; others unanswered
  std::vector<ProvenSet> source_calls;
  std::vector<json::Value> source_addrs;
  std::vector<RosterGossip> received;
  std::vector<std::pair<std::string, std::string>> status_calls;
  std::vector<SeedCall> seeds;

  ProofContext context() {
    ProofContext c;
    c.roster_source = [this](const ProvenSet& proven, const json::Value& addr) {
      std::lock_guard lock(mu);
      source_calls.push_back(proven);
      source_addrs.push_back(addr);
      return serve;
    };
    c.roster_sink = [this](std::vector<store::RosterEntry> m, std::vector<store::Tombstone> t) {
      std::lock_guard lock(mu);
      received.push_back({std::move(m), std::move(t)});
    };
    c.peer_status = [this](const std::string& subnet, const std::string& peer) -> std::optional<PeerStatus> {
      std::lock_guard lock(mu);
      status_calls.emplace_back(subnet, peer);
      auto it = statuses.find(subnet);
      if (it == statuses.end()) return std::nullopt;
      return it->second;
    };
    c.seed_sink = [this](const std::string& subnet, std::vector<uint8_t> seed, uint64_t epoch) {
      std::lock_guard lock(mu);
      seeds.push_back({subnet, std::move(seed), epoch});
    };
    return c;
  }
};

inline store::RosterEntry member(std::string pubkey, std::string subnet) {
  return store::RosterEntry{std::move(pubkey), std::move(subnet), "lab", "m", std::nullopt, "1", 1};
}

struct Node {
  proto::NodeKey key = proto::NodeKey::generate();
  std::vector<MembershipEntry> snapshot;
  std::shared_ptr<Recorder> recorder;  // none: no proof context

  ExchangeSide side_towards(const Node& peer) const {
    std::optional<ProofContext> ctx;
    if (recorder) ctx = recorder->context();
    return ExchangeSide{key.identity(), peer.key.identity(), snapshot, ctx, json::Value("own-addr")};
  }
};

}  // namespace kiv::mesh::testing
