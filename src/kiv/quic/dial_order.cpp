/*
 * Turns a list of addresses into a dialing order by dropping repeats, splitting it into two groups
 * and interleaving the address families inside each, and separately judges whether one address can
 * be a unicast target.
 */
#include "kiv/quic/dial_order.hpp"

#include <algorithm>

namespace kiv::quic::detail {
namespace {

// `addrs` (no repeats) with the families taking turns from the first address's on.
void append_alternating(const std::vector<SocketAddr>& addrs, std::vector<SocketAddr>& order) {
  if (addrs.empty()) return;
  std::vector<SocketAddr> first, other;
  for (const auto& a : addrs) (a.address().is_v6() == addrs.front().address().is_v6() ? first : other).push_back(a);
  // Once the shorter family runs out the longer one goes on alone: v6 A, v6 B, v4 C, v6 D becomes
  // A, C, B, D.
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
}

}  // namespace

bool unicast_target(const SocketAddr& a) {
  asio::ip::address ip = a.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_unspecified() || ip.is_multicast()) return false;
  return !ip.is_v4() || ip.to_v4() != asio::ip::address_v4::broadcast();
}

std::vector<SocketAddr> dial_order(const std::vector<SocketAddr>& addrs, bool peer_here) {
  std::vector<SocketAddr> ahead, behind;
  for (const auto& a : addrs) {
    if (std::find(ahead.begin(), ahead.end(), a) != ahead.end()) continue;
    if (std::find(behind.begin(), behind.end(), a) != behind.end()) continue;
    (peer_here || !a.address().is_loopback() ? ahead : behind).push_back(a);
  }
  std::vector<SocketAddr> order;
  order.reserve(ahead.size() + behind.size());
  append_alternating(ahead, order);
  append_alternating(behind, order);
  return order;
}

}  // namespace kiv::quic::detail
