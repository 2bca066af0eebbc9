/*
 * Finds endpoints on the local link by multicast: queries name an id, and the endpoint with that
 * id answers with a signed list of its addresses. start() opens a socket per wildcard-bound
 * family, then hands all work to the strand. Datagrams pass from read_loop() through
 * on_readable(), which filters by destination, interface and source, to on_packet(), which checks
 * freshness and signature before storing hints. A dial calls query(), registers an Event with
 * watch() and reads the results through known() and answered(). After close() nothing is sent or
 * stored.
 */
#include "kiv/quic/lan_discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/udp.hpp"

#ifndef IPV6_MULTICAST_ALL
// Some C library headers lack the name of this Linux socket option; the fallback lets the code
// build there.
#define IPV6_MULTICAST_ALL 29
#endif

namespace kiv::quic::detail {
namespace {

// The least time between two queries for the same id; query() ignores calls that come sooner.
constexpr auto kQueryGap = std::chrono::milliseconds(200);
constexpr auto kSecondAnnounce = std::chrono::seconds(1);

// The multicast interfaces (up, not loopback) with an address of the family.
std::vector<unsigned> multicast_interfaces(bool v6) {
  std::vector<unsigned> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and start() then goes without this address family.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that is tested before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != (v6 ? AF_INET6 : AF_INET)) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    unsigned index = ::if_nametoindex(i->ifa_name);
    // getifaddrs gives one entry per address, so an interface with three addresses comes up three
    // times and is kept once. Index 0 means the name could not be resolved.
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
  // Several processes on one host can then bind the same multicast port. From here ok carries the
  // first failure along: later steps are skipped and the single exit below closes the socket.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  if (v6) {
    // Without this the IPv6 socket would also claim the IPv4 port, and the separate IPv4 socket
    // could not bind it.
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(kLanPort);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
    // Delivers each datagram's destination address and interface, without which on_readable()
    // drops everything.
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0;
    // A hop limit of 1 keeps packets on the link: no router forwards them.
    ok = ok && ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0;
    // Looped back so that other endpoints on this same host hear the packets. Our own come back
    // too and are dropped by id in on_packet().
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
  // One joined interface is enough to keep the socket; a failed join on another is tolerated.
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

}  // namespace

LanDiscovery::LanDiscovery(const runtime::Strand& strand, EndpointAddr own, const Seed& key)
    : strand_(strand), own_(std::move(own)), key_(key), announce_timer_(strand) {}

LanDiscovery::~LanDiscovery() = default;

std::shared_ptr<LanDiscovery> LanDiscovery::start(const runtime::Strand& strand, const EndpointAddr& own,
                                                  const std::vector<SocketAddr>& bound, const Seed& key) {
  std::shared_ptr<LanDiscovery> lan(new LanDiscovery(strand, own, key));
  for (const auto& b : bound) {
    // Only sockets bound to the wildcard address take part; one bound to a specific address is
    // skipped.
    if (!b.address().is_unspecified()) continue;
    const bool v6 = b.address().is_v6();
    auto ifaces = multicast_interfaces(v6);
    if (ifaces.empty()) continue;
    int fd = open_group_socket(v6, ifaces);
    if (fd < 0) continue;
    auto s = std::make_unique<Sock>(strand);
    s->fd = fd;
    // The socket sits in an epoll set of its own and asio waits on that set. With EPOLLONESHOT the
    // set reports once and then stays silent until read_loop() re-arms it, so datagrams arriving
    // during a pause wake nobody.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      // The epoll descriptor still belongs to this function until assign() succeeds, so it is
      // closed by hand. The socket is closed by the destructor of Sock.
      if (ep >= 0) ::close(ep);
      continue;
    }
    asio::error_code ec;
    s->ready.assign(ep, ec);
    if (ec) {
      ::close(ep);
      continue;
    }
    s->v6 = v6;
    s->ifaces = std::move(ifaces);
    lan->socks_.push_back(std::move(s));
    // Kept for its port and family, from which signed_packet() builds the advertised addresses.
    lan->wildcard_.push_back(b);
  }
  if (lan->socks_.empty()) return nullptr;
  // Posted because the reads and sends belong to the strand. The handler keeps the object alive,
  // and close() may have run before it does, hence the test of closed_.
  asio::post(strand, [lan] {
    if (lan->closed_) return;
    for (auto& s : lan->socks_) lan->read_loop(*s);
    lan->send_everywhere(LanPacket::Kind::Answer);
    lan->announce_later();
  });
  return lan;
}

// Announces once more after a second, since a multicast datagram that was lost is not sent again
// by the network. The handler holds the object until the timer fires or is cancelled.
void LanDiscovery::announce_later() {
  announce_timer_.expires_after(kSecondAnnounce);
  announce_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec && !self->closed_) self->send_everywhere(LanPacket::Kind::Answer);
  });
}

void LanDiscovery::close() {
  if (closed_) return;
  // Must come before closed_ is set, because send() does nothing afterwards.
  send_everywhere(LanPacket::Kind::Goodbye);
  closed_ = true;
  announce_timer_.cancel();
  for (auto& s : socks_) {
    asio::error_code ec;
    // Cancelled waits still run their handlers, which refer to the Sock. So socks_ is not cleared
    // here; the handlers see the error or closed_ and return, releasing the object.
    s->pause.cancel();
    s->ready.close(ec);
    ::close(std::exchange(s->fd, -1));
  }
  watchers_.clear();
}

LanDiscovery::Sock::~Sock() {
  if (fd >= 0) ::close(fd);
}

void LanDiscovery::read_loop(Sock& s) {
  // Re-arming reports a datagram that came since the last read at once.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  if (::epoll_ctl(s.ready.native_handle(), EPOLL_CTL_MOD, s.fd, &ev) != 0) return;
  // self keeps the object, and with it the Sock that s refers to, alive until the wait ends.
  s.ready.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this(), &s](const asio::error_code& ec) {
    if (ec || self->closed_) return;
    // Collects the one-shot event. Left uncollected, it would keep the epoll descriptor readable.
    epoll_event taken;
    (void)::epoll_wait(s.ready.native_handle(), &taken, 1, 0);
    self->read_some(s);
  });
}

void LanDiscovery::read_some(Sock& s) {
  // False means the socket ran dry, so the next datagram is waited for. True means a whole batch
  // was used up, so reading rests for kLanReadPause and the strand is free for other work.
  if (!on_readable(s)) {
    read_loop(s);
    return;
  }
  // More may be queued: it waits there (and what the socket's buffer cannot hold is dropped by the kernel).
  s.pause.expires_after(kLanReadPause);
  s.pause.async_wait([self = shared_from_this(), &s](const asio::error_code& ec) {
    if (!ec && !self->closed_) self->read_some(s);
  });
}

bool LanDiscovery::on_readable(Sock& s) {
  // Rejected datagrams use up rounds as well, so a flood of junk leads to the pause just as valid
  // packets do.
  for (int round = 0; round < kLanReadBatch; ++round) {
    if (closed_) return false;
    // One byte more than the largest packet, so an oversized datagram is recognised by its length
    // instead of being cut to a valid size.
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
    // With MSG_TRUNC the call returns the datagram's real length, even when it exceeds the buffer.
    ssize_t n = ::recvmsg(s.fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return false;
    if (static_cast<size_t>(n) > kMaxLanPacket || (msg.msg_flags & MSG_TRUNC)) continue;
    if (from.ss_family != (s.v6 ? AF_INET6 : AF_INET)) continue;
    unsigned iface = 0;
    bool to_group = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out rather than cast, since control data need not be aligned for the structure.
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
    // The source must be on the link of the interface it came in on; this is settled before any
    // parsing.
    if (!from_link(from_addr.address(), iface, Clock::now())) continue;
    const std::span<const uint8_t> bytes(buf, static_cast<size_t>(n));
    auto p = parse_lan_packet(bytes);
    if (!p) continue;
    on_packet(bytes, *p, iface, from_addr.address());
  }
  return true;
}

bool LanDiscovery::from_link(const asio::ip::address& from, unsigned iface, Clock::time_point now) {
  // The stored prefixes are tried first. Only a miss asks for a reread, and the source is tested
  // again only if reread() reports true.
  if (on_link_source(from, iface, prefixes_.of(iface, now))) return true;
  // Perhaps an address the interface got since they were read.
  return prefixes_.reread(now) && on_link_source(from, iface, prefixes_.of(iface, now));
}

bool LanDiscovery::interested(const EndpointId& id, Clock::time_point now) const {
  if (hints_.has(id, now)) return true;
  auto it = asked_.find(id);
  return it != asked_.end() && now - it->second.last < kLanWindow;
}

bool LanDiscovery::asked(const EndpointId& id, const LanNonce& nonce, Clock::time_point now) const {
  auto it = asked_.find(id);
  if (it == asked_.end()) return false;
  // Several nonces may be open for one id, so a late answer to an earlier query still counts while
  // that nonce is younger than kLanWindow.
  return std::ranges::any_of(it->second.nonces, [&](const auto& n) { return n.first == nonce && now - n.second < kLanWindow; });
}

void LanDiscovery::on_packet(std::span<const uint8_t> bytes, const LanPacket& p, unsigned iface,
                             const asio::ip::address& from) {
  const auto now = Clock::now();
  if (p.kind == LanPacket::Kind::Query) {
    // Only the endpoint being sought answers, and the pacer can refuse, for instance to limit
    // replies. The query's nonce goes back in the answer, which is how the asker recognises it.
    if (p.id != own_.id || !pacer_.answer(iface, from, p.nonce, now)) return;
    send_on(iface, signed_packet(LanPacket::Kind::Answer, iface, p.nonce));
    return;
  }
  // The checks that need no signature first: ours (or someone claiming our id), an id nobody here asked for
  // or knows, what is not fresh for us (a replay among it, and anything unasked of an id we hold nothing of).
  if (p.id == own_.id || !interested(p.id, now)) return;
  // Only an Answer can be ours. An unasked announcement or a Goodbye carries an empty nonce.
  const bool ours = p.kind == LanPacket::Kind::Answer && asked(p.id, p.nonce, now);
  if (!hints_.fresh(p.id, p.fresh, ours, now)) return;
  // The signature check comes last of the tests but before any state changes, so a forged packet
  // leaves hints_ and answers_ as they were.
  if (!verifier_.verified(bytes, p.id, from, now)) return;
  std::vector<SocketAddr> addrs;
  if (p.kind == LanPacket::Kind::Answer) {
    const auto& prefixes = prefixes_.of(iface, now);
    for (const auto& e : p.entries) {
      // An entry that yields no usable address on this interface is skipped, and duplicates are
      // kept once.
      auto a = link_hint(e, iface, prefixes);
      if (a && std::find(addrs.begin(), addrs.end(), *a) == addrs.end()) addrs.push_back(*a);
    }
  }
  if (ours) {
    // Kept beside the entry: an unasked answer may replace the entry, not what the id said to our query. Per
    // link, the newest answer's addresses only: what the id said there before is of its past.
    if (answers_.size() > 64) {
      std::erase_if(answers_, [&](const auto& a) {
        return std::ranges::all_of(a.second, [&](const Answered& l) { return now - l.at > kLanWindow; });
      });
    }
    auto& links = answers_[p.id];
    // Drops this interface's earlier answer along with expired ones. If an id answered on
    // interfaces 2 and 3 and now answers on 2 again, the entry for 3 stays and 2 is replaced.
    std::erase_if(links, [&](const Answered& l) { return l.iface == iface || now - l.at > kLanWindow; });
    // Entries are appended as they arrive, so the front is the oldest.
    if (links.size() >= kMaxLanEntries) links.erase(links.begin());
    links.push_back(Answered{iface, now, addrs});
  }
  // Comes after the copy into answers_, because addrs is moved away here. For a Goodbye the list
  // is empty.
  hints_.take(p.id, p.fresh, ours, std::move(addrs), now);
  if (p.kind != LanPacket::Kind::Answer) return;
  std::erase_if(watchers_, [](const auto& w) { return w.second.expired(); });
  for (const auto& [id, w] : watchers_) {
    if (id == p.id) {
      // The event carries no addresses; the woken dial reads them through known() or answered().
      if (auto ev = w.lock()) ev->notify();
    }
  }
}

std::vector<uint8_t> LanDiscovery::signed_packet(LanPacket::Kind kind, unsigned iface, const LanNonce& nonce) {
  const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Strictly increasing even if the clock stands still or steps back: with 1000 sent last and a
  // clock reading of 990, the packet gets 1001. Receivers compare this value for freshness, so a
  // repeat could be taken for a replay.
  last_fresh_ = std::max(static_cast<uint64_t>(std::max<int64_t>(wall.count(), 0)), last_fresh_ + 1);
  LanPacket p{kind, own_.id, last_fresh_, {}, {}, kind == LanPacket::Kind::Answer ? nonce : LanNonce{}};
  if (kind == LanPacket::Kind::Answer) {
    for (const auto& w : wildcard_) {
      // Pairs each wildcard port with this interface's addresses of the same family: port 5000 and
      // two IPv4 addresses give two entries.
      for (const auto& prefix : prefixes_.of(iface, Clock::now())) {
        auto a = prefix.addr;
        if (a.is_v6() != w.address().is_v6() || a.is_loopback() || a.is_multicast() || a.is_unspecified()) continue;
        if (a.is_v6()) {
          auto bare = a.to_v6();
          bare.scope_id(0);  // the receiver scopes it to its own interface
          a = bare;
        }
        const SocketAddr entry(a, w.port());
        if (std::ranges::find(p.entries, entry) == p.entries.end()) p.entries.push_back(entry);
      }
    }
  }
  return write_signed_lan_packet(p, key_);
}

void LanDiscovery::send(Sock& s, unsigned iface, const std::vector<uint8_t>& bytes) {
  if (closed_) return;
  const int fd = s.fd;
  if (s.v6) {
    int index = static_cast<int>(iface);
    // One socket serves several interfaces, so the outgoing one is chosen before each send. If
    // that fails nothing is sent, as the packet would leave by the interface chosen before.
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

void LanDiscovery::send_on(unsigned iface, const std::vector<uint8_t>& bytes) {
  for (auto& s : socks_) {
    if (std::ranges::find(s->ifaces, iface) != s->ifaces.end()) send(*s, iface, bytes);
  }
}

std::vector<unsigned> LanDiscovery::interfaces() const {
  std::vector<unsigned> out;
  for (const auto& s : socks_) {
    for (unsigned iface : s->ifaces) {
      // An interface with both families is listed once, so send_everywhere() signs one packet for
      // it and send_on() uses it on both sockets.
      if (std::ranges::find(out, iface) == out.end()) out.push_back(iface);
    }
  }
  return out;
}

void LanDiscovery::send_everywhere(LanPacket::Kind kind) {
  // Signed anew per interface because the advertised addresses differ between them.
  for (unsigned iface : interfaces()) send_on(iface, signed_packet(kind, iface));
}

void LanDiscovery::query(const EndpointId& id) {
  if (closed_) return;
  const auto now = Clock::now();
  if (asked_.size() > 64) std::erase_if(asked_, [&](const auto& a) { return now - a.second.last > kLanWindow; });
  auto [it, inserted] = asked_.try_emplace(id, Asked{now, {}});
  // A new entry is exempt, since its time was set just now. After a query at 0 ms, one at 150 ms
  // is ignored and one at 250 ms is sent.
  if (!inserted && now - it->second.last < kQueryGap) return;
  it->second.last = now;
  auto& nonces = it->second.nonces;
  std::erase_if(nonces, [&](const auto& n) { return now - n.second >= kLanWindow; });
  // Here id is the endpoint sought, not our own, and the packet goes out unsigned.
  LanPacket q{LanPacket::Kind::Query, id, 0, {}, {}, crypto::random_array<kLanNonce>()};
  // Recorded before sending, so asked() knows the nonce when the answer arrives.
  nonces.emplace_back(q.nonce, now);
  const auto bytes = write_lan_packet(q);
  for (auto& s : socks_) {
    for (unsigned iface : s->ifaces) send(*s, iface, bytes);
  }
}

std::vector<SocketAddr> LanDiscovery::known(const EndpointId& id) { return hints_.known(id, Clock::now()); }

std::vector<SocketAddr> LanDiscovery::answered(const EndpointId& id, Clock::time_point since) {
  std::vector<SocketAddr> out;
  auto it = answers_.find(id);
  if (it == answers_.end()) return out;
  const auto now = Clock::now();
  for (const auto& l : it->second) {
    // since lets a dial ignore answers that came before it began; those older than kLanWindow are
    // left out as well.
    if (l.at < since || now - l.at > kLanWindow) continue;
    for (const auto& a : l.addrs) {
      if (out.size() < 2 * kMaxLanEntries && std::ranges::find(out, a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

void LanDiscovery::forget(const EndpointId& id, const SocketAddr& addr) {
  hints_.forget(id, addr);
  // Removed from both stores, or answered() would go on returning an address that known() no
  // longer gives.
  if (auto it = answers_.find(id); it != answers_.end()) {
    for (auto& l : it->second) std::erase(l.addrs, addr);
  }
}

void LanDiscovery::watch(const EndpointId& id, const std::shared_ptr<Event>& ev) {
  if (closed_) return;
  // Watchers are held weakly, so a finished dial need not unregister. Expired ones are cleared
  // here and when an answer is taken in, which keeps the list from growing.
  std::erase_if(watchers_, [](const auto& w) { return w.second.expired(); });
  watchers_.emplace_back(id, ev);
}

}  // namespace kiv::quic::detail
