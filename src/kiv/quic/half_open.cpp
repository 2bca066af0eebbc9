#include "kiv/quic/half_open.hpp"

#include <netinet/in.h>

namespace kiv::quic::detail {

std::string half_open_source(const sockaddr* from) {
  if (from->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from);
  const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
  // A mapped IPv4 address is that IPv4 host, not the /64 of every IPv4 host.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(bytes + 12, 4);
  return std::string(bytes, 8);
}

}  // namespace kiv::quic::detail
