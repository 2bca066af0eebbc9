#include "kiv/quic/dial_order.hpp"

#include <algorithm>

namespace kiv::quic::detail {

std::vector<SocketAddr> dial_order(const std::vector<SocketAddr>& addrs) {
  std::vector<SocketAddr> first, other;
  for (const auto& a : addrs) {
    if (std::find(first.begin(), first.end(), a) != first.end()) continue;
    if (std::find(other.begin(), other.end(), a) != other.end()) continue;
    (a.address().is_v6() == addrs.front().address().is_v6() ? first : other).push_back(a);
  }
  std::vector<SocketAddr> order;
  order.reserve(first.size() + other.size());
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

}  // namespace kiv::quic::detail
