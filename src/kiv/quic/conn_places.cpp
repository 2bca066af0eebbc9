/*
 * Counts the places held per key, per address and per key at an address, and works out from those
 * counts who may have a place once the bound is full and who gives one up. It closes no connection
 * itself: under_share, giver and gives_at only read the counts, while take and give change them.
 * Each give needs the same parties as its take, or the counts no longer match.
 */
#include "kiv/quic/conn_places.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"

namespace kiv::quic::detail {

std::string address_party(const SocketAddr& addr) {
  const auto a = addr.address();
  if (a.is_v4()) return a.to_v4().to_string();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // The lower 64 bits go: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

ConnParties peer_parties(const EndpointId& key, const SocketAddr& addr) {
  // The prefixes keep the kinds apart where a party is a bare string, as in held_by, which looks
  // in both maps. They also keep the key from being empty, which would mark a connection dialed
  // here.
  return ConnParties{"key " + key.to_hex(), "address " + address_party(addr)};
}

bool ConnPlaces::under(const Kind& kind, const std::string& party, size_t max) {
  auto it = kind.held.find(party);
  const size_t held = it == kind.held.end() ? 0 : it->second;
  const size_t parties = kind.held.size() + (it == kind.held.end() ? 1 : 0);
  // With a max of 100 and three other parties the share is 100 / 4 = 25, so a party holding 24
  // passes. The floor of 1 lets one holding nothing pass even when parties outnumber places.
  return held < std::max<size_t>(1, max / parties);
}

bool ConnPlaces::under_share(const ConnParties& p) const {
  if (p.own()) return true;
  const bool key = under(keys_, p.key, max_), addr = under(addrs_, p.addr, max_);
  if (key && addr) return true;
  // Under in one kind only: throw-away keys from one address make every key's share small, and addresses
  // around one key every address's. Such a newcomer still gets room while the party holding the most, which
  // then gives, would hold no less than either of the newcomer's parties: never the party holding the most
  // itself, nor one level with it.
  if (!key && !addr) return false;
  const auto most = giver(p);
  if (!most) return false;
  // Two more, since a swap moves one place: 5 against 3 ends at 4 and 4, but 4 against 3 would end
  // at 3 and 4, and the two could go on displacing each other.
  const size_t m = held_by(*most);
  return m >= held_by(p.key) + 2 && (m >= held_by(p.addr) + 2 || gives_at(*most, p));
}

std::optional<std::string> ConnPlaces::gives_at(const std::string& giver, const ConnParties& p) const {
  if (p.own()) return std::nullopt;
  if (giver == p.addr || pairs_.contains(giver + '\n' + p.addr)) return p.addr;
  return std::nullopt;
}

std::optional<std::string> ConnPlaces::most_held() const {
  std::optional<std::string> best;
  size_t most = 0;
  for (const Kind* kind : {&keys_, &addrs_}) {
    for (const auto& [party, n] : kind->held) {
      // On a tie a key wins over an address, keys being walked first.
      if (n > most) {
        most = n;
        best = party;
      }
    }
  }
  return best;
}

std::optional<std::string> ConnPlaces::giver(const ConnParties& p) const {
  auto most = most_held();
  if (!most || p.own() || (*most != p.addr && held_by(p.addr) < held_by(*most))) return most;
  const std::string suffix = '\n' + p.addr;
  size_t n = 0;
  for (const auto& [pair, held] : pairs_) {
    // Never p's own key: a newcomer gives no room to itself.
    if (held > n && pair.ends_with(suffix) && !pair.starts_with(p.key + '\n')) {
      n = held;
      most = pair.substr(0, pair.size() - suffix.size());
    }
  }
  // Still the overall holder when no key but p's own has places at that address.
  return most;
}

size_t ConnPlaces::held_by(const std::string& party) const {
  for (const Kind* kind : {&keys_, &addrs_}) {
    if (auto it = kind->held.find(party); it != kind->held.end()) return it->second;
  }
  return 0;
}

void ConnPlaces::take(const ConnParties& p) {
  ++held_;
  if (!p.own()) {
    ++keys_.held[p.key];
    ++keys_.sum;
    ++addrs_.held[p.addr];
    ++addrs_.sum;
    ++pairs_[pair_key(p)];
  }
  check();
}

void ConnPlaces::give(const ConnParties& p) {
  if (held_ == 0) broken_invariant("a connection place given back that was never taken");
  --held_;
  if (!p.own()) {
    for (auto [kind, party] : {std::pair{&keys_, &p.key}, std::pair{&addrs_, &p.addr}}) {
      auto it = kind->held.find(*party);
      if (it == kind->held.end()) broken_invariant(fmt::format("a place of {} given back twice", *party));
      // An entry at zero must go: under divides by the number of entries, so leftovers would
      // shrink the shares.
      if (--it->second == 0) kind->held.erase(it);
      --kind->sum;
    }
    auto it = pairs_.find(pair_key(p));
    if (it == pairs_.end()) broken_invariant("a place of a key at an address given back twice");
    if (--it->second == 0) pairs_.erase(it);
  }
  check();
}

void ConnPlaces::check() const {
#if KIV_CHECKS  // the walker: see invariant.hpp
  for (const Kind* kind : {&keys_, &addrs_}) {
    size_t sum = 0;
    for (const auto& [party, n] : kind->held) sum += n;
    // Own dials count in held_ alone, so a kind's sum may be lower but not higher.
    if (sum != kind->sum || sum > held_)
      broken_invariant(fmt::format("connection places: parties hold {}, counted {}, of {} taken", sum, kind->sum,
                                   held_));
  }
  if (keys_.sum != addrs_.sum) broken_invariant("connection places: keys and addresses disagree");
  size_t paired = 0;
  for (const auto& [pair, n] : pairs_) paired += n;
  if (paired != keys_.sum) broken_invariant("connection places: keys at addresses disagree with keys");
#endif
}

}  // namespace kiv::quic::detail
