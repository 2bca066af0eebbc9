// The endpoint's bound on connections up, and each party's share of it. A connection a peer made belongs to
// two parties: the key it proved and its source address (an IPv4 address, an IPv6 /64), since keys cost
// nothing. While other parties want a place none holds more than an equal share of its kind: a newcomer under
// its share in both, or in one while the party holding the most would still hold no less than the newcomer's,
// finds room, when the bound is full, at the party holding the most (whose connection goes is the endpoint's
// choice). Where that is the newcomer's own address (or one level with it), the key holding the most there
// gives, from its places at that address (it may hold others elsewhere: one host over IPv4 and IPv6): such a
// swap leaves the address's count as it is, and only the keys are compared. The connections this side dialed
// belong to no party and always get a place.
// Strand only (the endpoint's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// The parties of a connection that holds a place; empty for one dialed here.
struct ConnParties {
  std::string key;
  std::string addr;
  bool own() const { return key.empty(); }
};

// A source address's party: the IPv4 address, or the /64 of an IPv6 one (an IPv4-mapped one as IPv4).
std::string address_party(const SocketAddr& addr);
ConnParties peer_parties(const EndpointId& key, const SocketAddr& addr);

class ConnPlaces {
 public:
  explicit ConnPlaces(size_t max = kMaxConnections) : max_(max) {}
  void set_max(size_t max) { max_ = max; }

  size_t max() const { return max_; }
  size_t held() const { return held_; }
  bool full() const { return held_ >= max_; }
  // Whether `p` may take room when the bound is full: under its equal share of both kinds (counting `p`
  // among each kind's parties), or of one while the party holding the most holds two more than p's.
  bool under_share(const ConnParties& p) const;
  // The party holding the most places, of either kind; none when no peer holds one.
  std::optional<std::string> most_held() const;
  // The party that gives room to `p`: the one holding the most, save when that is p's own address (or p's
  // address holds as many), where the key holding the most at that address gives (a swap within one address
  // evens out its keys).
  std::optional<std::string> giver(const ConnParties& p) const;
  // The address `giver` gives its place at: p's own when it holds places there, so that the swap leaves p's
  // address's count as it is; none (any of its places) otherwise.
  std::optional<std::string> gives_at(const std::string& giver, const ConnParties& p) const;
  size_t held_by(const std::string& party) const;

  // Takes a place (within the bound: the caller made room) and gives it back.
  void take(const ConnParties& p);
  void give(const ConnParties& p);

 private:
  struct Kind {
    std::unordered_map<std::string, size_t> held;
    size_t sum = 0;
  };
  static std::string pair_key(const ConnParties& p) { return p.key + '\n' + p.addr; }
  static bool under(const Kind& kind, const std::string& party, size_t max);
  void check() const;

  size_t max_;
  size_t held_ = 0;
  Kind keys_, addrs_;
  std::unordered_map<std::string, size_t> pairs_;  // by key and address together
};

}  // namespace kiv::quic::detail
