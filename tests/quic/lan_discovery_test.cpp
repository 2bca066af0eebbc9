// Local-network discovery. The packet reader, as a table of inputs; then endpoints in two network namespaces of
// the test's own joined by a veth pair (no multicast in the machine's own namespace: without root these skip),
// each side with its own runtime directory so the per-host records cannot help: a dial by id alone finds the
// peer through the link, an answer its key did not sign plants nothing, a closed peer is found no more, and
// queries others send for the peer's id, with the dialer's addresses or with their own, leave its dial alone.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/lan_hints.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "kiv/quic/udp.hpp"
#include "link_fixture.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace kiv::quic::testing {
namespace {

using detail::LanPacket;
using detail::parse_lan_packet;
using detail::write_lan_packet;
using testing_support::NamespaceLan;
using testing_support::NamespacePair;
using testing_support::NamespaceSet;

EndpointId id_of(uint8_t fill) {
  EndpointId id;
  id.bytes.fill(fill);
  return id;
}

// Magic, version, kind, an id and a nonce.
std::vector<uint8_t> header(uint8_t kind, uint8_t version = 3) {
  std::vector<uint8_t> v = {'k', 'i', 'v', 'L', version, kind};
  v.insert(v.end(), 32, 0xab);
  v.insert(v.end(), detail::kLanNonce, 0x5c);
  return v;
}

// The same as version 2 had it: no nonce.
std::vector<uint8_t> header_v2(uint8_t kind) {
  auto v = header(kind, 2);
  v.resize(v.size() - detail::kLanNonce);
  return v;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

// An answer or goodbye header: freshness 1, then `entries` (count first), then a signature's room.
std::vector<uint8_t> signed_form(uint8_t kind, std::initializer_list<uint8_t> entries) {
  auto v = cat(header(kind), {0, 0, 0, 0, 0, 0, 0, 1});
  v = cat(v, entries);
  v.insert(v.end(), detail::kLanSignature, 0x5a);
  return v;
}

Seed seed_of(uint8_t fill) {
  Seed s;
  s.fill(fill);
  return s;
}

EndpointId id_of_seed(const Seed& seed) { return EndpointId{proto::NodeKey::from_seed(seed).identity().to_bytes()}; }

TEST(LanPacket, ReadsWhatItWritesAndNothingElse) {
  const LanPacket answer{LanPacket::Kind::Answer, id_of(0xab), 0x0102030405060708,
                         {*parse_socket_addr("10.0.0.2:7700"), *parse_socket_addr("[fd00::2]:7701")}, {}};
  LanPacket answer_to = answer;
  answer_to.nonce.fill(0x5c);
  LanPacket query{LanPacket::Kind::Query, id_of(0xab), 0, {}, {}};
  query.nonce.fill(0x3d);
  for (const auto& p : {answer, answer_to, query, LanPacket{LanPacket::Kind::Query, id_of(0xab), 0, {}, {}},
                        LanPacket{LanPacket::Kind::Goodbye, id_of(0xab), 7, {}, {}}}) {
    auto back = parse_lan_packet(write_lan_packet(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
  std::vector<uint8_t> oversized = cat(header(2), {0, 0, 0, 0, 0, 0, 0, 1, 8});
  for (int i = 0; i < 9; ++i) oversized.insert(oversized.end(), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
  oversized.insert(oversized.end(), detail::kLanSignature, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool parses;
  };
  const Case cases[] = {
      {"query", header(1), true},
      {"query with a byte more", cat(header(1), {0}), false},
      {"query cut short", [] { auto v = header(1); v.pop_back(); return v; }(), false},
      {"another magic", [] { auto v = header(1); v[0] = 'K'; return v; }(), false},
      {"a query of the first version", header(1, 1), false},
      {"an answer of the first version", cat(header(2, 1), {1, 4, 10, 0, 0, 1, 0x1e, 0x14}), false},
      {"a query of version 2 (no nonce)", header_v2(1), false},
      {"a query of version 2 at this version's length", header(1, 2), false},
      {"a query without its nonce", [] { auto v = header_v2(1); v[4] = 3; return v; }(), false},
      {"an answer of version 2", [] {
         auto v = cat(header_v2(2), {0, 0, 0, 0, 0, 0, 0, 1, 0});
         v.insert(v.end(), detail::kLanSignature, 0x5a);
         return v;
       }(), false},
      {"kind 0", header(0), false},
      {"kind 4", header(4), false},
      {"answer without freshness", header(2), false},
      {"answer without a signature", cat(header(2), {0, 0, 0, 0, 0, 0, 0, 1, 0}), false},
      {"answer of no entries", signed_form(2, {0}), true},
      {"goodbye of one v4 entry", signed_form(3, {1, 4, 10, 0, 0, 1, 0x1e, 0x14}), true},
      {"entry of family 5", signed_form(2, {1, 5, 10, 0, 0, 1, 0x1e, 0x14}), false},
      {"entry with port 0", signed_form(2, {1, 4, 10, 0, 0, 1, 0, 0}), false},
      {"entry of the unspecified address", signed_form(2, {1, 4, 0, 0, 0, 0, 0x1e, 0x14}), false},
      {"entry cut short", signed_form(2, {1, 4, 10, 0, 0, 1, 0x1e}), false},
      {"count above the entries", signed_form(2, {2, 4, 10, 0, 0, 1, 0x1e, 0x14}), false},
      {"a byte after the entries", signed_form(2, {1, 4, 10, 0, 0, 1, 0x1e, 0x14, 0}), false},
      {"nine entries", oversized, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lan_packet(c.bytes).has_value(), c.parses) << c.name;
}

// A signed packet verifies under its id's key and under no other, and not once any byte of it changed.
TEST(LanPacket, OnlyTheIdsKeySigns) {
  const crypto::Ed25519Signer key(seed_of(1));
  const EndpointId id = id_of_seed(seed_of(1));
  const LanPacket answer{LanPacket::Kind::Answer, id, 42, {*parse_socket_addr("10.0.0.2:7700")}, {}};
  const auto bytes = detail::write_signed_lan_packet(answer, key);
  ASSERT_TRUE(parse_lan_packet(bytes).has_value());
  EXPECT_TRUE(detail::lan_verified(bytes, id));
  EXPECT_FALSE(detail::lan_verified(bytes, id_of_seed(seed_of(2))));
  EXPECT_FALSE(detail::lan_verified(write_lan_packet(answer), id)) << "unsigned";
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto flipped = bytes;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(detail::lan_verified(flipped, id)) << "byte " << i;
  }
}

// A loopback-bound endpoint sends nothing on any network, whatever its discovery setting.
TEST_F(QuicTest, LoopbackEndpointHasNoLanDiscovery) {
  auto o = options({"kiv-core/net/0"});
  o.no_mdns = false;
  Endpoint ep = bind_with(o);
  ASSERT_TRUE(ep);
  EXPECT_FALSE(has_lan_discovery(ep));
}

// Sends `bytes` once to `to` port kLanPort from a socket bound to `from`, an address of the calling thread's
// namespace (its interface's when `to` is the group).
bool send_lan(const std::string& from, const std::string& to, const std::vector<uint8_t>& bytes) {
  const int fd = udp_socket_at(SocketAddr(asio::ip::make_address(from), 0));
  if (fd < 0) return false;
  const SocketAddr dst(asio::ip::make_address(to), detail::kLanPort);
  bool ok = true;
  if (dst.address().is_multicast()) {
    in_addr at{};
    unsigned char ttl = 1;
    ok = ::inet_pton(AF_INET, from.c_str(), &at) == 1 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &at, sizeof at) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
  }
  ok = ok && ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, dst.data(), static_cast<socklen_t>(dst.size())) ==
                 static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// Sends `bytes` (send_lan inside `ns`) every 20 ms for as long as it lives.
class Repeater {
 public:
  Repeater(std::string ns, std::string from, std::string to, std::vector<uint8_t> bytes)
      : thread_([this, ns, from, to, bytes] {
          NamespaceSet::run_in(ns, [&] {
            while (!stop_) {
              send_lan(from, to, bytes);
              std::this_thread::sleep_for(20ms);
            }
            return true;
          });
        }) {}
  ~Repeater() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint64_t wall_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The holder of `seed`'s key answering from `from` in namespace `ns` to `to` every 20 ms, listing `entries`:
// each answer is signed anew for the newest query of its id heard on the link (in `link_ns`, at `link_ip`),
// as the key's holder answers it.
class Answerer {
 public:
  Answerer(std::string ns, std::string from, std::string to, Seed seed, std::vector<SocketAddr> entries,
           const std::string& link_ns, const std::string& link_ip)
      : listen_(NamespaceSet::run_in(link_ns, [&] { return lan_group_socket(link_ip); }).value_or(-1)),
        thread_([this, ns, from, to, seed, entries] {
          NamespaceSet::run_in(ns, [&] {
            const crypto::Ed25519Signer key(seed);
            LanPacket p{LanPacket::Kind::Answer, id_of_seed(seed), 0, entries, {}};
            while (!stop_) {
              uint8_t buf[2048];
              for (ssize_t n; listen_ >= 0 && (n = ::recv(listen_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
                auto q = parse_lan_packet({buf, static_cast<size_t>(n)});
                if (q && q->kind == LanPacket::Kind::Query && q->id == p.id) p.nonce = q->nonce;
              }
              p.fresh = wall_us();
              send_lan(from, to, detail::write_signed_lan_packet(p, key));
              std::this_thread::sleep_for(20ms);
            }
            return true;
          });
        }) {}
  ~Answerer() {
    stop_ = true;
    thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }

 private:
  int listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP socket bound to an address of a namespace (on a port of the kernel's choice) that counts what reaches it.
class Catcher {
 public:
  static std::shared_ptr<Catcher> open_in(const std::string& ns, const std::string& ip) {
    auto c = NamespaceSet::run_in(ns, [&]() -> std::shared_ptr<Catcher> {
      auto c = std::make_shared<Catcher>();
      c->fd_ = udp_socket_at(SocketAddr(asio::ip::make_address(ip), 0));
      const auto at = bound_addr(c->fd_);
      if (!at) return nullptr;
      c->at_ = *at;
      return c;
    });
    return c ? *c : nullptr;
  }
  ~Catcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  const SocketAddr& at() const { return at_; }
  // The datagrams that came since the last call.
  size_t received() {
    uint8_t buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++count_;
    return std::exchange(count_, 0);
  }

 private:
  int fd_ = -1;
  SocketAddr at_;
  size_t count_ = 0;
};

// A socket of the test's on the group, in one namespace of the pair: it hears what is sent there and sends
// queries and forged answers of its own.
class GroupSocket {
 public:
  GroupSocket() = default;
  explicit GroupSocket(const std::string& local_ip) : fd_(lan_group_socket(local_ip)) {}
  GroupSocket(GroupSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  GroupSocket& operator=(GroupSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~GroupSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(const LanPacket& p) const { send_to_group(fd_, p); }
  // The answers for `id` that arrive within `limit`, with the time the last one came.
  struct Heard {
    size_t answers = 0;
    std::chrono::steady_clock::time_point last;
  };
  Heard answers_for(const EndpointId& id, std::chrono::milliseconds limit, size_t enough = SIZE_MAX) const {
    Heard h;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (h.answers < enough) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buf[1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      auto packet = parse_lan_packet({buf, static_cast<size_t>(n)});
      if (packet && packet->kind == LanPacket::Kind::Answer && packet->id == id) {
        ++h.answers;
        h.last = std::chrono::steady_clock::now();
      }
    }
    return h;
  }

 private:
  int fd_ = -1;
};

// A member of the group on the link in namespace i of `link`.
template <class Net>
GroupSocket group_socket(const Net& link, size_t i) {
  auto s = link.run_inside(i, [&] { return std::make_shared<GroupSocket>(link.address(i)); });
  EXPECT_TRUE(s && (*s)->ok()) << "no group socket in namespace " << link.name(i);
  return s ? std::move(**s) : GroupSocket{};
}

class AcrossTheLink : public OnALink<NamespacePair> {};

// An answer for the peer's id signed by another key plants nothing: before the peer is up a dial of its id
// finds no address and sends nothing where the answer points; once the peer is up, the dial reaches it, forged
// answer or not.
TEST_F(AcrossTheLink, DialByIdFindsThePeerPastAForgedAnswer) {
  Endpoint dialer = bind_in(0, true);
  ASSERT_TRUE(dialer);
  ASSERT_TRUE(has_lan_discovery(dialer));
  const Seed peer_seed = crypto::random_array<32>();
  const EndpointId peer_id = id_of_seed(peer_seed);
  auto decoy = Catcher::open_in(link_.name(1), link_.address(1));
  ASSERT_TRUE(decoy);
  const crypto::Ed25519Signer stranger(seed_of(9));
  const auto forged = detail::write_signed_lan_packet(
      {LanPacket::Kind::Answer, peer_id, wall_us() + 3'600'000'000, {decoy->at()}, {}}, stranger);
  const std::string group = detail::kLanGroup4.to_string();
  std::optional<Result<Connection>> lone, found;
  {
    Repeater forging(link_.name(1), link_.address(1), group, forged);
    lone = dial_id(dialer, peer_id);
    ASSERT_TRUE(lone.has_value()) << "the dial did not end by itself";
    ASSERT_FALSE(lone->has_value());
    EXPECT_EQ(lone->error().message, fmt::format("no address known for {}", peer_id.to_hex()));
    EXPECT_TRUE(known(dialer, peer_id).empty());

    Endpoint peer = bind_in(1, true, {"kiv-core/net/0"}, 0, peer_seed);
    ASSERT_TRUE(peer);
    found = dial_id(dialer, peer_id);
    ASSERT_TRUE(found.has_value()) << "the dial did not end by itself";
    ASSERT_TRUE(found->has_value()) << found->error().message;
    EXPECT_EQ((*found)->remote_id(), peer_id);
    EXPECT_EQ((*found)->remote_address(), link_addr(peer, 1));
  }
  EXPECT_EQ(decoy->received(), 0u);
}

// A closed endpoint says goodbye and answers no more: a dial of its id then fails by itself (within the
// discovery window, not the handshake's idle timeout), and a query for it gets no answer.
TEST_F(AcrossTheLink, AClosedPeerIsFoundNoMore) {
  Endpoint dialer = bind_in(0, true);
  Endpoint peer = bind_in(1, true);
  ASSERT_TRUE(dialer && peer);
  const EndpointId peer_id = peer.id();
  GroupSocket listener = group_socket(link_, 0);
  {
    auto found = dial_id(dialer, peer_id);
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? found->error().message : "timed out");
  }
  listener.send(LanPacket{LanPacket::Kind::Query, peer_id, {}});
  ASSERT_GE(listener.answers_for(peer_id, 30s, 1).answers, 1u) << "the peer does not answer queries";

  peer.close();
  ASSERT_TRUE(testing_support::settle(*rt_[1]));
  ASSERT_TRUE(testing_support::eventually([&] { return known(dialer, peer_id).empty(); }));
  const auto start = std::chrono::steady_clock::now();
  auto gone = dial_id(dialer, peer_id, 50s);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(gone.has_value()) << "the dial did not end by itself";
  ASSERT_FALSE(gone->has_value());
  EXPECT_EQ(gone->error().message, fmt::format("no address known for {}", peer_id.to_hex()));
  std::printf("dial of a closed peer's id failed after %.2f s\n", took.count());

  (void)listener.answers_for(peer_id, 100ms);  // what was under way
  listener.send(LanPacket{LanPacket::Kind::Query, peer_id, {}});
  EXPECT_EQ(listener.answers_for(peer_id, 1500ms).answers, 0u);
}

// However fast the queries come, the peer answers its id at most once per kLanAnswerGap on the link.
TEST_F(AcrossTheLink, AnswersAreRateLimited) {
  GroupSocket asker = group_socket(link_, 0);
  Endpoint peer = bind_in(1, true);
  ASSERT_TRUE(peer);
  // Its two announcements are not answers to anyone: past them first.
  ASSERT_EQ(asker.answers_for(peer.id(), 30s, 2).answers, 2u);
  const auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) asker.send(LanPacket{LanPacket::Kind::Query, peer.id(), {}});
  auto heard = asker.answers_for(peer.id(), 2s);
  ASSERT_GE(heard.answers, 1u);
  const auto span = heard.last - first;
  EXPECT_LE(heard.answers, 1 + static_cast<size_t>(span / detail::kLanAnswerGap)) << heard.answers << " answers";
}

// The link-local IPv6 address of the interface other than loopback in the calling thread's namespace, once
// a socket can be bound to it (its duplicate detection done); nullopt when there is none within 30 s.
std::optional<SocketAddr> usable_link_local6() {
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) continue;
    std::optional<SocketAddr> found;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 || (i->ifa_flags & IFF_LOOPBACK)) continue;
      SocketAddr a = detail::to_socket_addr(i->ifa_addr);
      if (a.address().to_v6().is_link_local()) found = SocketAddr(a.address(), 0);
    }
    ::freeifaddrs(list);
    if (!found) continue;
    const int fd = udp_socket_at(*found);
    if (fd < 0) continue;
    ::close(fd);
    return found;
  }
  return std::nullopt;
}

// Queries for `id`, each with a nonce of its own, sent to the group of the sources' families from `sources`
// (any addresses of the link: their sockets may bind addresses the host does not have), `per_second` of them
// in all, round the sources, for as long as it lives; the sending host does not hear them itself.
class QueryFlood {
 public:
  QueryFlood(std::string ns, std::vector<SocketAddr> sources, EndpointId id, double per_second)
      : thread_([this, ns, sources, id, per_second] {
          NamespaceSet::run_in(ns, [&] {
            std::vector<std::pair<int, SocketAddr>> socks;
            for (const auto& from : sources) {
              const bool v6 = from.address().is_v6();
              const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
              if (fd < 0) continue;
              int one = 1, zero = 0, hops = 1;
              unsigned char off = 0, ttl = 1;
              if (v6) {
                const int index = static_cast<int>(from.address().to_v6().scope_id());
                (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
                (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
                (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero);
                (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
              } else {
                in_addr at{};
                const auto b = from.address().to_v4().to_bytes();
                std::memcpy(&at, b.data(), 4);
                (void)::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
                (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &at, sizeof at);
                (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
                (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
              }
              if (::bind(fd, from.data(), static_cast<socklen_t>(from.size())) != 0) {
                ::close(fd);
                continue;
              }
              SocketAddr to = v6 ? SocketAddr(detail::kLanGroup6, detail::kLanPort) : SocketAddr(detail::kLanGroup4, detail::kLanPort);
              if (v6) {
                auto group = detail::kLanGroup6;
                group.scope_id(from.address().to_v6().scope_id());
                to = SocketAddr(group, detail::kLanPort);
              }
              socks.emplace_back(fd, to);
            }
            bound_ = socks.size();
            ready_ = true;
            const auto start = std::chrono::steady_clock::now();
            size_t next = 0;
            while (!stop_ && !socks.empty()) {
              const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
              while (static_cast<double>(sent_) < since.count() * per_second) {
                const auto& [fd, to] = socks[next++ % socks.size()];
                LanPacket q{LanPacket::Kind::Query, id, 0, {}, {}, crypto::random_array<detail::kLanNonce>()};
                const auto bytes = write_lan_packet(q);
                if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size())) < 0) {
                  ++failed_;
                  last_errno_ = errno;
                }
                ++sent_;
              }
              std::this_thread::sleep_for(2ms);
            }
            for (const auto& s : socks) ::close(s.first);
            return true;
          });
          ready_ = true;
        }) {
    for (const auto until = std::chrono::steady_clock::now() + 30s; !ready_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  }
  ~QueryFlood() {
    stop_ = true;
    thread_.join();
  }
  // The sources it could send from.
  size_t bound() const { return bound_; }
  size_t sent() const { return sent_; }
  size_t failed() const { return failed_; }
  int last_errno() const { return last_errno_; }

 private:
  std::atomic<bool> stop_{false}, ready_{false};
  std::atomic<size_t> bound_{0}, sent_{0}, failed_{0};
  std::atomic<int> last_errno_{0};
  std::thread thread_;
};

// A dial of the peer by id alone from a dialer that knows nothing of it keeps its pace whatever queries others
// send for that id: 20 a second per family with the dialer's own addresses, or 400 a second from 300 random
// link-local addresses. Each dial (of a new dialer, so that only an answer to its own queries can tell it
// where the peer is) ends connected, and half of them within the first query's wait (kLanQueryAt[1]): the peer
// answered its first query.
TEST_F(AcrossTheLink, ADialByIdKeepsItsPaceWhateverOthersAsk) {
  // Both families on both hosts: an endpoint takes to the link the families its interfaces have when it binds.
  auto own6 = link_.run_inside(0, [] { return usable_link_local6(); });
  ASSERT_TRUE(own6 && *own6) << "no link-local IPv6 address on the dialer's host";
  auto peer6 = link_.run_inside(1, [] { return usable_link_local6(); });
  ASSERT_TRUE(peer6 && *peer6) << "no link-local IPv6 address on the peer's host";
  Endpoint peer = bind_in(1, true);
  ASSERT_TRUE(peer);
  const EndpointId peer_id = peer.id();
  const SocketAddr own4(asio::ip::make_address(link_.address(0)), 0);
  const unsigned iface = (*own6)->address().to_v6().scope_id();
  std::vector<SocketAddr> random6;
  for (int i = 0; i < 300; ++i) {
    auto b = asio::ip::make_address_v6("fe80::").to_bytes();
    const auto host = crypto::random_array<8>();
    std::copy(host.begin(), host.end(), b.begin() + 8);
    random6.emplace_back(asio::ip::address_v6(b, iface), 0);
  }
  // The median of five dials' times, the dials 1.5 s apart (so that the peer has let the last one's queries go
  // as a querier it heard lately); every dial must connect.
  auto median_dial = [&](const char* what) {
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(1500ms);
      Endpoint dialer = bind_in(0, true);
      EXPECT_TRUE(dialer && has_lan_discovery(dialer));
      if (!dialer) return 1e9;
      const auto start = std::chrono::steady_clock::now();
      auto found = dial_id(dialer, peer_id);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      EXPECT_TRUE(found.has_value() && found->has_value())
          << what << ", dial " << i << ": " << (found ? found->error().message : "did not end");
      if (found && *found) (*found)->close(0, "");
      dialer.close();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s: dial by id %.1f ms median (%.1f to %.1f)\n", what, ms[2], ms.front(), ms.back());
    return ms[2];
  };
  const double quiet = median_dial("quiet");
  struct Case {
    const char* what;
    std::vector<SocketAddr> sources;
    double per_second;
  };
  const Case cases[] = {
      {"20 a second per family with the dialer's addresses", {own4, **own6}, 40},
      {"400 a second from 300 random link-local addresses", random6, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryFlood flood(link_.name(0), c.sources, peer_id, c.per_second);
    ASSERT_EQ(flood.bound(), c.sources.size());
    ASSERT_TRUE(testing_support::eventually([&] { return flood.sent() >= static_cast<size_t>(2 * c.per_second); }));
    const double flooded = median_dial(c.what);
    std::printf("%s: %.1fx quiet; %zu queries sent (%zu refused, errno %d)\n", c.what, flooded / quiet, flood.sent(),
                flood.failed(), flood.last_errno());
    EXPECT_LT(flooded, static_cast<double>(detail::kLanQueryAt[1].count())) << "quiet: " << quiet << " ms";
  }
}

// Three hosts on a bridged link (the dialer on host 0) and one behind a router.
class OnABridgedLink : public OnALink<NamespaceLan> {
 protected:
  OnABridgedLink() : OnALink(size_t{3}, true) {}
  Endpoint dialer_with_discovery() {
    Endpoint ep = bind_in(0, true);
    EXPECT_TRUE(ep && has_lan_discovery(ep));
    return ep;
  }
  static SocketAddr at(const std::string& ip, uint16_t port) { return {asio::ip::make_address(ip), port}; }
  const std::string group_ = detail::kLanGroup4.to_string();
};

// Only the group, and only from the link: an answer of the id's key sent to the group's port by unicast (from
// behind the router, or from a link host) or sent to the group from an address outside the link's prefix
// plants nothing, and a dial of the id it names sends nothing where it points. The same answer sent from a
// link host to the group sends the dial there.
TEST_F(OnABridgedLink, AnswersFromOffTheLinkAreIgnored) {
  Endpoint dialer = dialer_with_discovery();
  ASSERT_TRUE(dialer);
  ASSERT_EQ(testing_support::run_program(
                {testing_support::ip_program(), "-n", link_.name(1), "addr", "add", "10.80.0.1/24", "dev", "eth0"}),
            0);
  struct Case {
    const char* name;
    std::string ns, from, to;
    bool taken;
  };
  const Case cases[] = {
      {"unicast from behind the router", link_.far_name(), NamespaceLan::kFarAddress, link_.address(0), false},
      {"unicast from a link host", link_.name(1), link_.address(1), link_.address(0), false},
      {"to the group from outside the link's prefix", link_.name(1), "10.80.0.1", group_, false},
      {"to the group from a link host", link_.name(1), link_.address(1), group_, true},
  };
  uint8_t fill = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Seed seed = seed_of(fill++);
    const EndpointId id = id_of_seed(seed);
    auto catcher = Catcher::open_in(c.ns, c.from);
    ASSERT_TRUE(catcher);
    std::optional<Result<Connection>> dial;
    {
      Answerer planting(c.ns, c.from, c.to, seed, {catcher->at()}, link_.name(1), link_.address(1));
      dial = dial_id(dialer, id);
    }
    ASSERT_TRUE(dial.has_value()) << "the dial did not end by itself";
    ASSERT_FALSE(dial->has_value());
    if (c.taken) {
      EXPECT_GT(catcher->received(), 0u) << "the dial went nowhere";
      continue;
    }
    EXPECT_EQ(dial->error().message, fmt::format("no address known for {}", id.to_hex()));
    EXPECT_TRUE(known(dialer, id).empty());
    EXPECT_EQ(catcher->received(), 0u);
  }
}

// An answer from a link host listing addresses no host of the link has, or that lie past it (the far host's
// among them), sends a dial only to the one on the link: nothing reaches the far host while the dial of that
// id runs to its end.
TEST_F(OnABridgedLink, HintsPastTheLinkAreDropped) {
  Endpoint dialer = dialer_with_discovery();
  ASSERT_TRUE(dialer);
  auto far = Catcher::open_in(link_.far_name(), NamespaceLan::kFarAddress);
  auto near = Catcher::open_in(link_.name(1), link_.address(1));
  ASSERT_TRUE(far && near);
  const uint16_t port = far->at().port();
  const Seed seed = seed_of(0x42);
  const EndpointId id = id_of_seed(seed);
  const std::vector<SocketAddr> entries = {far->at(), at("10.79.0.1", port), at("10.78.0.255", port),
                                           at("255.255.255.255", port), at("10.78.0.0", port), at(group_, port),
                                           at("127.0.0.1", port), near->at()};
  std::optional<Result<Connection>> dial;
  {
    Answerer answering(link_.name(1), link_.address(1), group_, seed, entries, link_.name(1), link_.address(1));
    dial = dial_id(dialer, id);
  }
  ASSERT_TRUE(dial.has_value()) << "the dial did not end by itself";
  EXPECT_FALSE(dial->has_value());
  EXPECT_EQ(known(dialer, id), std::vector{near->at()});
  EXPECT_EQ(far->received(), 0u);
  EXPECT_GT(near->received(), 0u) << "the dial sent nothing at all";
}

}  // namespace
}  // namespace kiv::quic::testing
