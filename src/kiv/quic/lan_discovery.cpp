#include "kiv/quic/lan_discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kiv/quic/udp.hpp"

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace kiv::quic::detail {
namespace {

constexpr auto kQueryGap = std::chrono::milliseconds(200);
constexpr auto kSecondAnnounce = std::chrono::seconds(1);

// The multicast interfaces (up, not loopback) with an address of the family.
std::vector<unsigned> multicast_interfaces(bool v6) {
  std::vector<unsigned> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    unsigned index = ::if_nametoindex(i->ifa_name);
    if (index != 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  ::freeifaddrs(list);
  return out;
}

// A socket on the group's port, member of the group on `ifaces`; -1 when it cannot be had. It is bound to
// the port on every address, so what was not sent to the group is for on_readable to drop.
int open_group_socket(bool v6, const std::vector<unsigned>& ifaces) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1, zero = 0, hops = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  if (v6) {
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(kLanPort);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0;
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) == 0;
  } else {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kLanPort);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) == 0;
    unsigned char ttl = 1, loop = 1;
    ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    ok = ok && ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
  }
  size_t joined = 0;
  for (unsigned index : ok ? ifaces : std::vector<unsigned>{}) {
    if (v6) {
      ipv6_mreq m{};
      auto b = kLanGroup6.to_bytes();
      std::memcpy(&m.ipv6mr_multiaddr, b.data(), 16);
      m.ipv6mr_interface = index;
      joined += ::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0;
    } else {
      ip_mreqn m{};
      auto b = kLanGroup4.to_bytes();
      std::memcpy(&m.imr_multiaddr, b.data(), 4);
      m.imr_ifindex = static_cast<int>(index);
      joined += ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
  }
  if (!ok || joined == 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a peer on the link could reach this address of an answer (its loopback, a scope-less link-local
// or a multicast address it cannot).
bool usable_from_link(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
  return !(a.is_v6() && a.to_v6().is_link_local());
}

}  // namespace

LanDiscovery::LanDiscovery(const runtime::Strand& strand, EndpointAddr own)
    : strand_(strand), own_(std::move(own)), announce_timer_(strand) {}

LanDiscovery::~LanDiscovery() = default;

std::shared_ptr<LanDiscovery> LanDiscovery::start(const runtime::Strand& strand, const EndpointAddr& own,
                                                  const std::vector<SocketAddr>& bound) {
  std::shared_ptr<LanDiscovery> lan(new LanDiscovery(strand, own));
  lan->answer_.kind = LanPacket::Kind::Answer;
  lan->answer_.id = own.id;
  for (const auto& b : bound) {
    if (!b.address().is_unspecified()) continue;
    const bool v6 = b.address().is_v6();
    auto ifaces = multicast_interfaces(v6);
    if (ifaces.empty()) continue;
    int fd = open_group_socket(v6, ifaces);
    if (fd < 0) continue;
    auto s = std::make_unique<Sock>(strand);
    asio::error_code ec;
    s->sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    s->v6 = v6;
    s->ifaces = std::move(ifaces);
    lan->socks_.push_back(std::move(s));
    lan->answer_.entries.emplace_back(b.address(), b.port());
  }
  if (lan->socks_.empty()) return nullptr;
  for (const auto& a : own.addrs) {
    if (usable_from_link(a.address())) lan->answer_.entries.push_back(a);
  }
  asio::post(strand, [lan] {
    if (lan->closed_) return;
    for (auto& s : lan->socks_) lan->read_loop(*s);
    lan->send_everywhere(write_lan_packet(lan->answer_));
    lan->announce_later();
  });
  return lan;
}

void LanDiscovery::announce_later() {
  announce_timer_.expires_after(kSecondAnnounce);
  announce_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && !self->closed_) self->send_everywhere(write_lan_packet(self->answer_));
  });
}

void LanDiscovery::close() {
  if (closed_) return;
  LanPacket bye = answer_;
  bye.kind = LanPacket::Kind::Goodbye;
  send_everywhere(write_lan_packet(bye));
  closed_ = true;
  announce_timer_.cancel();
  for (auto& s : socks_) {
    asio::error_code ec;
    s->sock.close(ec);
  }
  watchers_.clear();
}

void LanDiscovery::read_loop(Sock& s) {
  s.sock.async_wait(asio::ip::udp::socket::wait_read, [self = shared_from_this(), &s](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    self->on_readable(s);
    self->read_loop(s);
  });
}

void LanDiscovery::on_readable(Sock& s) {
  for (int round = 0; round < 32 && !closed_; ++round) {
    uint8_t buf[kMaxLanPacket + 1];
    sockaddr_storage from{};
    alignas(cmsghdr) uint8_t control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(s.sock.native_handle(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return;
    if (static_cast<size_t>(n) > kMaxLanPacket || (msg.msg_flags & MSG_TRUNC)) continue;
    if (from.ss_family != (s.v6 ? AF_INET6 : AF_INET)) continue;
    unsigned iface = 0;
    bool to_group = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        iface = static_cast<unsigned>(info.ipi_ifindex);
        to_group = std::memcmp(&info.ipi_addr, kLanGroup4.to_bytes().data(), 4) == 0;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        iface = info.ipi6_ifindex;
        to_group = std::memcmp(&info.ipi6_addr, kLanGroup6.to_bytes().data(), 16) == 0;
      }
    }
    // Unicast to the port, from anywhere, arrives here too.
    if (!to_group || std::find(s.ifaces.begin(), s.ifaces.end(), iface) == s.ifaces.end()) continue;
    const SocketAddr from_addr = to_socket_addr(reinterpret_cast<const sockaddr*>(&from));
    if (!from_link(from_addr.address(), iface, Clock::now())) continue;
    auto p = parse_lan_packet({buf, static_cast<size_t>(n)});
    if (!p) continue;
    on_packet(s, *p, from_addr, iface);
  }
}

bool LanDiscovery::from_link(const asio::ip::address& from, unsigned iface, Clock::time_point now) {
  if (on_link_source(from, iface, prefixes_.of(iface, now))) return true;
  // Perhaps an address the interface got since they were read.
  return prefixes_.reread(now) && on_link_source(from, iface, prefixes_.of(iface, now));
}

void LanDiscovery::on_packet(Sock& s, const LanPacket& p, const SocketAddr& from, unsigned iface) {
  const auto now = Clock::now();
  if (p.kind == LanPacket::Kind::Query) {
    if (p.id != own_.id) return;
    auto [it, fresh] = s.answered.try_emplace(iface, now);
    if (!fresh && now - it->second < kLanAnswerGap) return;
    it->second = now;
    send(s, iface, write_lan_packet(answer_));
    return;
  }
  if (p.id == own_.id) return;  // ours, or someone claiming our id
  if (p.kind == LanPacket::Kind::Goodbye) {
    hints_.erase(p.id);
    return;
  }
  const auto& prefixes = prefixes_.of(iface, now);
  std::vector<SocketAddr> addrs;
  for (const auto& e : p.entries) {
    auto a = link_hint(e, from.address(), iface, prefixes);
    if (a && std::find(addrs.begin(), addrs.end(), *a) == addrs.end()) addrs.push_back(*a);
  }
  if (addrs.empty()) return;
  hints_.heard(p.id, from.address(), addrs, now);
  std::erase_if(watchers_, [](const auto& w) { return w.second.expired(); });
  for (const auto& [id, w] : watchers_) {
    if (id == p.id) {
      if (auto ev = w.lock()) ev->notify();
    }
  }
}

void LanDiscovery::send(Sock& s, unsigned iface, const std::vector<uint8_t>& bytes) {
  if (closed_) return;
  const int fd = s.sock.native_handle();
  if (s.v6) {
    int index = static_cast<int>(iface);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) return;
  } else {
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(iface);
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return;
  }
  const asio::ip::udp::endpoint to(s.v6 ? asio::ip::address(kLanGroup6) : asio::ip::address(kLanGroup4), kLanPort);
  // Lost or refused (a full buffer, an interface gone): discovery is best effort and a dial asks again.
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT, to.data(),
                 static_cast<socklen_t>(to.size()));
}

void LanDiscovery::send_everywhere(const std::vector<uint8_t>& bytes) {
  for (auto& s : socks_) {
    for (unsigned iface : s->ifaces) send(*s, iface, bytes);
  }
}

void LanDiscovery::query(const EndpointId& id) {
  if (closed_) return;
  const auto now = Clock::now();
  if (asked_.size() > 64) std::erase_if(asked_, [&](const auto& a) { return now - a.second > kLanWindow; });
  auto [it, fresh] = asked_.try_emplace(id, now);
  if (!fresh && now - it->second < kQueryGap) return;
  it->second = now;
  send_everywhere(write_lan_packet(LanPacket{LanPacket::Kind::Query, id, {}}));
}

std::vector<SocketAddr> LanDiscovery::known(const EndpointId& id) { return hints_.known(id, Clock::now()); }

void LanDiscovery::forget(const EndpointId& id, const SocketAddr& addr) { hints_.forget(id, addr); }

void LanDiscovery::watch(const EndpointId& id, const std::shared_ptr<Event>& ev) {
  if (closed_) return;
  std::erase_if(watchers_, [](const auto& w) { return w.second.expired(); });
  watchers_.emplace_back(id, ev);
}

}  // namespace kiv::quic::detail
