/*
 * Decides by address arithmetic whether an IP address belongs to the link behind an interface, and
 * keeps the prefixes this needs. The source check and the hint check run the same steps: addresses
 * no host has are refused first, IPv6 link-local ones are settled by scope, and the rest must
 * match a prefix. A read refills the whole table from getifaddrs, whichever interface was asked
 * for. The reference of() returns points into that table, so it must not be held across a later
 * read.
 */
#include "kiv/quic/lan_link.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "kiv/quic/udp.hpp"

namespace kiv::quic::detail {
namespace {

// The address's bytes, on the stack: these checks run for every datagram.
struct Bytes {
  std::array<uint8_t, 16> b{};
  size_t size = 0;
  std::span<const uint8_t> span() const { return {b.data(), size}; }
};
Bytes bytes_of(const asio::ip::address& a) {
  Bytes out;
  if (a.is_v4()) {
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.b.begin());
    out.size = 4;
  } else {
    out.b = a.to_v6().to_bytes();
    out.size = 16;
  }
  return out;
}

// Whether the bits of `b` past the first `len` are all `one`.
bool host_bits_are(std::span<const uint8_t> b, unsigned len, bool one) {
  for (size_t i = 0; i < b.size(); ++i) {
    const unsigned first = static_cast<unsigned>(i) * 8;
    // Masks the host bits of byte i. For len 20, bytes 0 and 1 give 0, byte 2 gives 0xff >> 4 =
    // 0x0f and byte 3 gives 0xff.
    const uint8_t host = first >= len ? 0xff : first + 8 <= len ? 0 : static_cast<uint8_t>(0xff >> (len - first));
    if ((b[i] & host) != (one ? host : 0)) return false;
  }
  return true;
}

// Addresses no single host on a link has.
bool never_a_host(const asio::ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
  return a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast();
}

bool is_link_local6(const asio::ip::address& a) { return a.is_v6() && a.to_v6().is_link_local(); }

// Within one of the prefixes and an edge of none.
bool in_link(const asio::ip::address& a, const LinkPrefixes& prefixes) {
  return std::ranges::any_of(prefixes, [&](const LinkPrefix& p) { return p.contains(a); }) &&
         std::ranges::none_of(prefixes, [&](const LinkPrefix& p) { return p.is_edge(a); });
}

// The length of a netmask of `family` (glibc may leave the mask's own family unset).
unsigned mask_length(int family, const sockaddr* mask) {
  std::span<const uint8_t> b;
  if (family == AF_INET) {
    b = {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4};
  } else {
    b = {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16};
  }
  unsigned len = 0;
  for (uint8_t byte : b) len += static_cast<unsigned>(std::popcount(byte));
  return len;
}

}  // namespace

bool LinkPrefix::contains(const asio::ip::address& a) const {
  if (a.is_v4() != addr.is_v4()) return false;
  const auto x = bytes_of(a), y = bytes_of(addr);
  const unsigned whole = std::min<unsigned>(len, static_cast<unsigned>(x.size) * 8) / 8;
  if (!std::equal(x.b.begin(), x.b.begin() + whole, y.b.begin())) return false;
  const unsigned rest = len % 8;
  if (rest == 0 || whole >= x.size) return true;
  const auto keep = static_cast<uint8_t>(0xff << (8 - rest));
  return (x.b[whole] & keep) == (y.b[whole] & keep);
}

bool LinkPrefix::is_edge(const asio::ip::address& a) const {
  if (!contains(a)) return false;
  const auto b = bytes_of(a);
  // Without this a /32 would have no host bits to test, and its one address would count as an
  // edge.
  if (len + 2 > b.size * 8) return false;
  return host_bits_are(b.span(), len, false) || (a.is_v4() && host_bits_are(b.span(), len, true));
}

bool on_link_source(const asio::ip::address& source, unsigned iface, const LinkPrefixes& prefixes) {
  if (never_a_host(source)) return false;
  // Every link uses the same link-local range, so only the scope tells which link the source is
  // on.
  if (is_link_local6(source)) return source.to_v6().scope_id() == iface;
  return in_link(source, prefixes);
}

std::optional<SocketAddr> link_hint(const SocketAddr& entry, unsigned iface, const LinkPrefixes& prefixes) {
  SocketAddr out = entry;
  const auto a = out.address();
  if (never_a_host(a)) return std::nullopt;
  if (is_link_local6(a)) {
    auto scoped = a.to_v6();
    scoped.scope_id(iface);
    out.address(scoped);
    return out;
  }
  if (in_link(a, prefixes)) return out;
  return std::nullopt;
}

const LinkPrefixes& InterfacePrefixes::of(unsigned iface, Clock::time_point now) {
  static const LinkPrefixes none;
  if (!read_at_ || now - *read_at_ >= kPrefixAge) read(now);
  auto it = by_index_.find(iface);
  return it == by_index_.end() ? none : it->second;
}

bool InterfacePrefixes::reread(Clock::time_point now) {
  if (read_at_ && now - *read_at_ < kPrefixRetry) return false;
  read(now);
  return true;
}

void InterfacePrefixes::read(Clock::time_point now) {
  // Set before the call, so that a failing getifaddrs is also not retried for every datagram.
  read_at_ = now;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;  // keep what was known
  by_index_.clear();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    // The list has one item per address, so an interface with several collects them all here.
    by_index_[index].push_back({to_socket_addr(i->ifa_addr).address(), mask_length(family, i->ifa_netmask)});
  }
  ::freeifaddrs(list);
}

}  // namespace kiv::quic::detail
