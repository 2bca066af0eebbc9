#include "kiv/quic/half_open.hpp"

#include <netinet/in.h>

#include <algorithm>

namespace kiv::quic::detail {

std::string HalfOpen::key_of(const sockaddr* from) {
  if (from->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
  return std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
}

bool HalfOpen::has_room(const std::string& key, bool validated) const {
  if (count() >= (validated ? kValidatedPerEndpoint : kPerEndpoint)) return false;
  auto it = by_source_.find(key);
  return it == by_source_.end() || it->second < (validated ? kValidatedPerAddress : kPerAddress);
}

void HalfOpen::add(const std::string& key) {
  ++by_source_[key];
  size_t now = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now > peak_.load(std::memory_order_relaxed)) peak_.store(now, std::memory_order_relaxed);
}

void HalfOpen::remove(const std::string& key) {
  auto it = by_source_.find(key);
  if (it == by_source_.end()) return;
  if (--it->second == 0) by_source_.erase(it);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace kiv::quic::detail
