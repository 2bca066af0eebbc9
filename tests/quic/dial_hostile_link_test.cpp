// Dials on a link shared with a hostile host: three network namespaces of the test's own on one bridge (the
// dialer A, the peer B, a forger), each with its own runtime directory. The forger answers discovery queries
// for an id with addresses of its own and closes every Initial that reaches them, or runs an endpoint that
// refuses the dialer's protocol: neither ends a dial of B, which still connects. A dial takes at most
// kMaxHintedTargets of the link's answers for one id. A list as B reports it (its loopback first) goes to the
// link address first; the dial by that list is timed against one by the link address alone (printed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/cid.hpp"
#include "kiv/quic/dial_order.hpp"
#include "kiv/quic/discovery.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "link_fixture.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace kiv::quic::testing {
namespace {

using detail::LanPacket;
using testing_support::NamespaceLan;

constexpr size_t kDialer = 0, kPeer = 1, kForger = 2;

// A host's hostile neighbour, on its own thread: every query for `id` on the discovery group is answered (with the
// query's nonce) with the next `per_query` of its `ports` closer addresses (round the list), signed by `id`'s key when
// it holds it (`seed`), else unsigned; and every Initial that reaches a closer is answered with an Initial-level
// CONNECTION_CLOSE, which needs nothing but what the Initial carries.
class Forger {
 public:
  Forger(const std::string& ip, EndpointId id, size_t ports, size_t per_query, std::optional<Seed> seed = std::nullopt)
      : ip_(ip), id_(id), per_query_(per_query), hits_(ports) {
    if (seed) key_ = std::make_unique<crypto::Ed25519Signer>(*seed);
    group_ = lan_group_socket(ip);
    ok_ = group_ >= 0;
    for (size_t i = 0; i < ports && ok_; ++i) {
      closers_.push_back(udp_socket_at(SocketAddr(asio::ip::make_address(ip), 0)));
      const auto bound = bound_addr(closers_.back());
      ok_ = bound.has_value();
      if (ok_) addrs_.push_back(*bound);
    }
  }
  ~Forger() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : closers_) ::close(fd);
    if (group_ >= 0) ::close(group_);
  }

  bool ok() const { return ok_; }
  const std::vector<SocketAddr>& addrs() const { return addrs_; }
  void start() {
    thread_ = std::thread([this] { loop(); });
  }
  // Sends the next answer unasked, as an announcement would.
  void announce() { answer(); }
  // The closer addresses that an Initial reached.
  size_t addrs_hit() const {
    return static_cast<size_t>(std::ranges::count_if(hits_, [](const auto& h) { return h.load() > 0; }));
  }

 private:
  void answer(const detail::LanNonce& nonce = {}) {
    LanPacket p{LanPacket::Kind::Answer, id_, 0, {}, {}, nonce};
    for (size_t i = 0; i < per_query_; ++i) {
      p.entries.push_back(addrs_[next_.fetch_add(1) % addrs_.size()]);
      if (p.entries.size() == detail::kMaxLanEntries || i + 1 == per_query_) {
        p.fresh = fresh_.fetch_add(1) + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
        send_to_group(group_, key_ ? detail::write_signed_lan_packet(p, *key_) : detail::write_lan_packet(p));
        p.entries.clear();
      }
    }
  }
  void close_initial(size_t i, const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, detail::kCidLen) != 0 || vc.version == 0) return;
    if (vc.dcidlen > NGTCP2_MAX_CIDLEN || vc.scidlen > NGTCP2_MAX_CIDLEN) return;
    ngtcp2_cid client_scid, client_dcid;
    ngtcp2_cid_init(&client_scid, vc.scid, vc.scidlen);
    ngtcp2_cid_init(&client_dcid, vc.dcid, vc.dcidlen);
    uint8_t out[1200];
    auto n = ngtcp2_crypto_write_connection_close(out, sizeof out, vc.version, &client_scid, &client_dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n <= 0) return;
    hits_[i]++;
    ::sendto(closers_[i], out, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), from_len);
  }
  void loop() {
    std::vector<pollfd> fds;
    fds.push_back({group_, POLLIN, 0});
    for (int fd : closers_) fds.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t buf[2048];
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        if (i > 0) {
          close_initial(i - 1, buf, static_cast<size_t>(n), from, from_len);
          continue;
        }
        auto p = detail::parse_lan_packet({buf, static_cast<size_t>(n)});
        if (p && p->kind == LanPacket::Kind::Query && p->id == id_) answer(p->nonce);
      }
    }
  }

  std::string ip_;
  EndpointId id_;
  size_t per_query_;
  int group_ = -1;
  bool ok_ = false;
  std::vector<int> closers_;
  std::vector<SocketAddr> addrs_;
  std::vector<std::atomic<size_t>> hits_;
  std::unique_ptr<crypto::Ed25519Signer> key_;
  std::atomic<size_t> next_{0};  // the next address to hand out (announce() runs on the test's thread)
  std::atomic<uint64_t> fresh_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A bound UDP socket that never answers and keeps what reaches it, with the kernel's time of arrival.
class Recorder {
 public:
  explicit Recorder(const SocketAddr& at) : fd_(udp_socket_at(at)) {
    int one = 1;
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Recorder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  bool ok() const { return fd_ >= 0; }
  // When the first datagram queued arrived (CLOCK_REALTIME, ns); nullopt when none came.
  std::optional<int64_t> first_arrival() const {
    uint8_t buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &m, MSG_DONTWAIT | MSG_PEEK) < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

class HostileLink : public OnALink<NamespaceLan, 3> {
 protected:
  HostileLink() : OnALink(size_t{3}) {}

  std::unique_ptr<Forger> forger(EndpointId id, size_t ports, size_t per_query, std::optional<Seed> seed = std::nullopt) {
    auto f = link_.run_inside(kForger, [&] { return std::make_unique<Forger>(link_.address(kForger), id, ports, per_query, seed); });
    EXPECT_TRUE(f && (*f)->ok()) << "no forger in namespace " << link_.name(kForger);
    if (!f || !(*f)->ok()) return nullptr;
    (*f)->start();
    return std::move(*f);
  }
};

// The forger claims B's id with an address of its own, without B's key, and closes any Initial that comes
// there: its answers plant nothing, so every dial goes to B alone and connects.
TEST_F(HostileLink, AForgedAnswerAndCloseDoNotEndADialById) {
  Endpoint a = bind_in(kDialer, true), b = bind_in(kPeer, true);
  ASSERT_TRUE(a && b);
  auto f = forger(b.id(), 1, 1);
  ASSERT_TRUE(f);
  const SocketAddr decoy = f->addrs().front();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    f->announce();
    auto dialed = dial(a, EndpointAddr{b.id(), {}});
    ASSERT_TRUE(dialed.has_value()) << "the dial did not end by itself";
    ASSERT_TRUE(dialed->has_value()) << dialed->error().message;
    EXPECT_EQ((*dialed)->remote_id(), b.id());
    // Which of B's addresses wins the race is the link's choice: load decides between its IPv4 address and
    // the link-local IPv6 one discovery hears (which B's own list, naming its sockets, does not hold). The key
    // says it is B; the address only has to be one of B's sockets, not the decoy.
    const SocketAddr got = (*dialed)->remote_address();
    EXPECT_NE(got, decoy);
    const auto& own = b.addr().addrs;
    EXPECT_TRUE(std::any_of(own.begin(), own.end(), [&](const SocketAddr& o) {
      return o.port() == got.port() && o.address().is_v6() == got.address().is_v6();
    })) << render_endpoint_addr(b.addr()) << " has no socket for " << got;
    (*dialed)->close(0, "done");
  }
  EXPECT_EQ(f->addrs_hit(), 0u) << "the forged address " << socket_addr_text(decoy) << " was dialed";
}

// Given addresses, a stranger's refusal ahead of the peer's address costs one attempt: an endpoint that speaks
// none of the dialer's protocols says so before it shows a key, and an Initial-level close is anyone's.
TEST_F(HostileLink, ARefusalAheadOfThePeerCostsOneAttempt) {
  Endpoint a = bind_in(kDialer, false), b = bind_in(kPeer, false), stranger = bind_in(kForger, false, {"kiv-core/pair/0"});
  ASSERT_TRUE(a && b && stranger);
  auto f = forger(b.id(), 1, 1);
  ASSERT_TRUE(f);
  const SocketAddr peer = link_addr(b, kPeer), refusing = link_addr(stranger, kForger), closer = f->addrs().front();
  struct Case {
    const char* name;
    std::vector<SocketAddr> addrs;
  };
  const Case cases[] = {
      {"a stranger refusing the protocol first", {refusing, peer}},
      {"a forged close first", {closer, peer}},
      {"both first", {closer, refusing, peer}},
      {"the peer first", {peer, refusing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = dial(a, EndpointAddr{b.id(), c.addrs});
    ASSERT_TRUE(dialed.has_value()) << "the dial did not end by itself";
    ASSERT_TRUE(dialed->has_value()) << dialed->error().message;
    EXPECT_EQ((*dialed)->remote_id(), b.id());
    EXPECT_EQ((*dialed)->remote_address(), peer);
    (*dialed)->close(0, "done");
  }
}

// However many addresses an id's key answers with, a dial takes kMaxHintedTargets of them; with no endpoint
// behind any, the close is what the dial reports.
TEST_F(HostileLink, ADialTakesABoundedNumberOfTheLinksAnswers) {
  Endpoint a = bind_in(kDialer, true);
  ASSERT_TRUE(a);
  const Seed seed = crypto::random_array<32>();
  const EndpointId nobody{proto::NodeKey::from_seed(seed).identity().to_bytes()};
  auto f = forger(nobody, 4 * detail::kMaxHintedTargets, 2 * detail::kMaxLanEntries, seed);
  ASSERT_TRUE(f);
  auto dialed = dial(a, EndpointAddr{nobody, {}});
  ASSERT_TRUE(dialed.has_value()) << "the dial did not end by itself";
  ASSERT_FALSE(dialed->has_value());
  const std::string& said = dialed->error().message;
  EXPECT_TRUE(said.starts_with("handshake refused by peer: transport error 0x2 (") &&
              said.ends_with(", before the key was proven)"))
      << said;
  std::printf("the forger's %zu addresses were answered for one id; the dial tried %zu of them\n", f->addrs().size(),
              f->addrs_hit());
  EXPECT_GE(f->addrs_hit(), 1u);
  EXPECT_LE(f->addrs_hit(), detail::kMaxHintedTargets);
}

// B's list as it reports it, loopback first: from the dialer's host, whose records do not hold B, the link
// address is tried first; where the records do hold the id, its loopback goes first. Silent sockets stand for
// every address and tell which one a dial reached first.
TEST_F(HostileLink, AnotherHostsLoopbackIsDialedLast) {
  Endpoint a = bind_in(kDialer, false);
  ASSERT_TRUE(a);
  EndpointId id;
  id.bytes = crypto::random_array<32>();
  // The list `id` reports with its silent sockets on `port`. Each round takes a port of its own: an earlier
  // round's given-up dial may still be sending to its own port.
  auto reported_at = [&](uint16_t port) {
    return EndpointAddr{id,
                        {SocketAddr(asio::ip::address_v4::loopback(), port), SocketAddr(asio::ip::address_v6::loopback(), port),
                         SocketAddr(asio::ip::make_address(link_.address(kPeer)), port)}};
  };
  // Which address a dial by `reported` reached first.
  auto first_reached = [&](const EndpointAddr& reported) -> std::string {
    const SocketAddr &lo4 = reported.addrs[0], &lo6 = reported.addrs[1], &link = reported.addrs[2];
    auto at_a = link_.run_inside(kDialer, [&] { return std::pair{std::make_unique<Recorder>(lo4), std::make_unique<Recorder>(lo6)}; });
    auto at_b = link_.run_inside(kPeer, [&] { return std::make_unique<Recorder>(link); });
    if (!at_a || !at_b || !at_a->first->ok() || !at_a->second->ok() || !(*at_b)->ok()) return "no silent sockets";
    // The silent targets keep the dial going; it is given up once every address has been reached.
    (void)dial(a, reported, 1000ms);
    const auto l4 = at_a->first->first_arrival(), l6 = at_a->second->first_arrival(), ln = (*at_b)->first_arrival();
    if (!l4 || !l6 || !ln) return "not every address was reached";
    if (*ln < std::min(*l4, *l6)) return "link";
    return *l4 < *l6 ? "127.0.0.1" : "::1";
  };
  EXPECT_EQ(first_reached(reported_at(7741)), "link");

  const EndpointAddr here = reported_at(7743);
  auto record = detail::publish_record(here);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(first_reached(here), "127.0.0.1");
  detail::remove_record(*record);
}

// The dial by B's reported list connects over the link, and costs about what the dial by the link address
// alone does: the figures are printed, with B on another port than A and on the same one.
TEST_F(HostileLink, ADialByTheReportedListConnectsOverTheLink) {
  for (const bool same_port : {false, true}) {
    SCOPED_TRACE(same_port ? "the same port" : "another port");
    const uint16_t port = same_port ? 7742 : 0;
    Endpoint a = bind_in(kDialer, false, {"kiv-core/net/0"}, port), b = bind_in(kPeer, false, {"kiv-core/net/0"}, port);
    ASSERT_TRUE(a && b);
    const EndpointAddr full = b.addr();
    ASSERT_TRUE(full.addrs.front().address().is_loopback()) << render_endpoint_addr(full);
    const EndpointAddr link_only{b.id(), {link_addr(b, kPeer)}};
    std::vector<double> by_list, by_link;
    for (int round = 0; round < 5; ++round) {
      for (auto* which : {&by_list, &by_link}) {
        const auto start = std::chrono::steady_clock::now();
        auto dialed = dial(a, which == &by_list ? full : link_only);
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(dialed.has_value() && dialed->has_value()) << (dialed ? dialed->error().message : "timed out");
        EXPECT_EQ((*dialed)->remote_address(), link_addr(b, kPeer));
        (*dialed)->close(0, "done");
        which->push_back(took.count());
      }
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("dial across the link (%s), median of 5: by the reported list %.1f ms, by the link address %.1f ms\n",
                same_port ? "same port" : "other port", median(by_list), median(by_link));
    a.close();
    b.close();
  }
}

}  // namespace
}  // namespace kiv::quic::testing
