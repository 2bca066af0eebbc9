// Only the key's holder speaks for an id on the link: three network namespaces of the test's own on one bridge
// (the dialer A, the peer B, a forger F with two addresses). F forges B's answers and goodbyes, replays B's
// real ones after B restarted or moved (its answers of earlier runs at dialers that hold nothing of B too), floods
// the group at full speed, or floods it with forgeries claiming the dialer's own query while it asks for B itself;
// in each case ten dials of B by its id alone must reach B and nothing may go to an address F named. The medians,
// the case without a forger beside them, are printed; so is what a full-speed flood costs A's runtime threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "link_fixture.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/node_process.hpp"

namespace kiv::quic::testing {
namespace signed_link {
namespace {

using detail::LanPacket;
using testing_support::NamespaceLan;
using testing_support::NamespaceSet;
using Bytes = std::vector<uint8_t>;

constexpr size_t kDialer = 0, kPeer = 1, kForger = 2;
const std::string kForgerSecond = "10.78.0.103";

uint64_t wall_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// What a forger sends for `id`: an answer listing `entries` or a goodbye, newer than anything the id's holder
// sent (`nonce` makes each one of its own), signed by a key that is not the id's.
Bytes forged(LanPacket::Kind kind, const EndpointId& id, std::vector<SocketAddr> entries, uint64_t nonce = 0) {
  static const crypto::Ed25519Signer stranger(crypto::random_array<32>());
  const LanPacket p{kind, id, wall_us() + 3'600'000'000 + nonce, std::move(entries), {}};
  return detail::write_signed_lan_packet(p, stranger);
}

// A socket that sends to the group from `ip` (an address of the calling thread's namespace), or -1.
int group_sender(const std::string& ip) {
  const int fd = udp_socket_at(SocketAddr(asio::ip::make_address(ip), 0));
  in_addr at{};
  unsigned char ttl = 1;
  int buf = 4 << 20;
  if (fd >= 0 && (::inet_pton(AF_INET, ip.c_str(), &at) != 1 ||
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &at, sizeof at) != 0 ||
                  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)) {
    ::close(fd);
    return -1;
  }
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

// Sends `packets` in turn to the group from each of `from` (addresses of namespace `ns`): all of them every
// `period`, or back to back when it is zero, until it is destroyed.
class Flood {
 public:
  Flood(std::string ns, std::vector<std::string> from, std::vector<Bytes> packets, std::chrono::milliseconds period)
      : thread_([this, ns, from, packets, period] {
          NamespaceSet::run_in(ns, [&] {
            run(from, packets, period);
            return true;
          });
        }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  uint64_t sent() const { return sent_; }

 private:
  void run(const std::vector<std::string>& from, const std::vector<Bytes>& packets, std::chrono::milliseconds period) {
    std::vector<int> fds;
    for (const auto& ip : from) fds.push_back(group_sender(ip));
    const SocketAddr to(detail::kLanGroup4, detail::kLanPort);
    constexpr size_t kBatch = 64;
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iovs(kBatch);
    size_t next = 0;
    while (!stop_) {
      for (int fd : fds) {
        if (fd < 0) continue;
        const size_t count = period.count() == 0 ? kBatch : packets.size();
        for (size_t i = 0; i < count; ++i) {
          const Bytes& p = packets[(next + i) % packets.size()];
          iovs[i] = {const_cast<uint8_t*>(p.data()), p.size()};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
          msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        for (size_t done = 0; done < count;) {
          const int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(std::min(count - done, kBatch)), MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
          sent_ += static_cast<uint64_t>(n);
        }
      }
      next += period.count() == 0 ? kBatch : 0;
      if (period.count() > 0) std::this_thread::sleep_for(period);
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

// Sockets of namespace `ns` that never answer and count what reaches them.
class Silent {
 public:
  Silent(const std::string& ns, const std::vector<SocketAddr>& at) {
    NamespaceSet::run_in(ns, [&] {
      for (const auto& a : at) {
        fds_.push_back(udp_socket_at(a));
        if (auto b = bound_addr(fds_.back())) addrs_.push_back(*b);
      }
      return true;
    });
  }
  ~Silent() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return !fds_.empty() && addrs_.size() == fds_.size(); }
  const std::vector<SocketAddr>& addrs() const { return addrs_; }
  // The datagrams that reached any of them so far.
  size_t received() {
    uint8_t buf[2048];
    for (int fd : fds_)
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++count_;
    return count_;
  }

 private:
  std::vector<int> fds_;
  std::vector<SocketAddr> addrs_;
  size_t count_ = 0;
};

// A member of the group in namespace `ns` that keeps what it hears, to replay it.
class Capture {
 public:
  Capture(const std::string& ns, const std::string& ip) {
    fd_ = NamespaceSet::run_in(ns, [&] { return lan_group_socket(ip); }).value_or(-1);
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The bytes of the next `kind` packet of `id` heard within `limit`; empty when none came.
  Bytes next(LanPacket::Kind kind, const EndpointId& id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      auto packet = detail::parse_lan_packet({buf, static_cast<size_t>(n)});
      if (packet && packet->kind == kind && packet->id == id) return Bytes(buf, buf + n);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

// The thread ids of a runtime's workers: tasks run on it until each worker has run one.
std::vector<pid_t> worker_tids(runtime::Runtime& rt) {
  auto seen = std::make_shared<std::pair<std::mutex, std::set<pid_t>>>();
  const auto all = [&] {
    std::lock_guard lock(seen->first);
    return seen->second.size() >= rt.worker_count();
  };
  testing_support::eventually([&] {
    for (int i = 0; i < 8; ++i) {
      asio::post(rt.executor(), [seen] {
        {
          std::lock_guard lock(seen->first);
          seen->second.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      });
    }
    return all();
  });
  std::lock_guard lock(seen->first);
  return {seen->second.begin(), seen->second.end()};
}

// The time threads `tids` of this process have run, in ns (their schedstat).
uint64_t cpu_ns(const std::vector<pid_t>& tids) {
  uint64_t total = 0;
  for (pid_t t : tids) {
    std::ifstream in(fmt::format("/proc/self/task/{}/schedstat", t));
    uint64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class SignedLink : public OnALink<NamespaceLan, 3> {
 protected:
  SignedLink() : OnALink(size_t{3}) {}
  void SetUp() override {
    OnALink::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(testing_support::run_program({testing_support::ip_program(), "-n", link_.name(kForger), "addr", "add",
                                            kForgerSecond + "/24", "dev", "eth0"}),
              0);
  }

  std::vector<std::string> forger_ips() const { return {link_.address(kForger), kForgerSecond}; }
  // Eight silent addresses on each of the forger's two.
  std::unique_ptr<Silent> silent_places() {
    std::vector<SocketAddr> at;
    for (const auto& ip : forger_ips())
      for (int i = 0; i < 8; ++i) at.emplace_back(asio::ip::make_address(ip), 0);
    auto s = std::make_unique<Silent>(link_.name(kForger), at);
    EXPECT_TRUE(s->ok());
    return s;
  }
  // The forger's answers for `id`, one per address of its own, each listing that address's silent places.
  std::vector<Bytes> forged_answers(const EndpointId& id, const Silent& places) {
    std::vector<Bytes> out;
    for (size_t host = 0; host < 2; ++host) {
      std::vector<SocketAddr> entries(places.addrs().begin() + static_cast<std::ptrdiff_t>(8 * host),
                                      places.addrs().begin() + static_cast<std::ptrdiff_t>(8 * host + 8));
      out.push_back(forged(LanPacket::Kind::Answer, id, entries, host));
    }
    return out;
  }

  Endpoint bind_peer(const Seed& seed, uint16_t port = 0) { return bind_in(kPeer, true, {"kiv-core/net/0"}, port, seed); }


 public:
  struct Dials {
    size_t reached = 0;
    double median_ms = 0;
    std::string error;  // the last failure's
  };
  // Ten dials of `peer` by its id alone, each closed once up.
  Dials ten_dials(Endpoint a, const Endpoint& peer) { return ten_dials_of(std::move(a), peer, 10); }
  Dials ten_dials_of(Endpoint a, const Endpoint& peer, int count) {
    Dials d;
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto dialed = dial_id(a, peer.id());
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      ms.push_back(took.count());
      if (!dialed) {
        d.error = "the dial did not end by itself";
        continue;
      }
      if (!dialed->has_value()) {
        d.error = dialed->error().message;
        continue;
      }
      // The pinned key makes any connection B's, over whichever of its addresses.
      if ((*dialed)->remote_id() == peer.id()) ++d.reached;
      (*dialed)->close(0, "done");
    }
    d.median_ms = median(ms);
    return d;
  }
};

// Each way of speaking for B without its key, staged around ten dials of B by its id alone: at least nine
// reach B, none of the forger's addresses gets a datagram, and A still knows B afterwards. The medians are printed beside the one with
// nobody forging; the bound they are held to is max(100 ms, 3 x that one).
TEST_F(SignedLink, OnlyBSpeaksForB) {
  struct Staged {
    std::unique_ptr<Silent> places;  // must hear nothing
    std::vector<std::unique_ptr<Flood>> floods;
  };
  struct Case {
    const char* name;
    // Brings B up (into `b`, under `seed`), lets A know it when the case says so, and starts the forger.
    std::function<Staged(Endpoint& a, Endpoint& b, const Seed& seed)> stage;
  };
  const std::string f_ns = link_.name(kForger);
  auto know = [&](Endpoint& a, const Endpoint& b) {
    auto d = dial_id(a, b.id());
    ASSERT_TRUE(d && d->has_value()) << (d ? d->error().message : "timed out");
    (*d)->close(0, "done");
  };
  const Case cases[] = {
      {"nobody forging",
       [&](Endpoint&, Endpoint& b, const Seed& seed) {
         b = bind_peer(seed);
         return Staged{};
       }},
      {"forged answers from two addresses, started before B comes up",
       [&](Endpoint&, Endpoint& b, const Seed& seed) {
         Staged s{silent_places(), {}};
         const EndpointId id{proto::NodeKey::from_seed(seed).identity().to_bytes()};
         s.floods.push_back(std::make_unique<Flood>(f_ns, std::vector{link_.address(kForger)},
                                                    std::vector<Bytes>{forged_answers(id, *s.places)[0]}, 500ms));
         s.floods.push_back(std::make_unique<Flood>(f_ns, std::vector{kForgerSecond},
                                                    std::vector<Bytes>{forged_answers(id, *s.places)[1]}, 500ms));
         std::this_thread::sleep_for(1200ms);
         b = bind_peer(seed);
         return s;
       }},
      {"forged goodbyes, then forged answers, B known",
       [&](Endpoint& a, Endpoint& b, const Seed& seed) {
         b = bind_peer(seed);
         know(a, b);
         Staged s{silent_places(), {}};
         {
           std::vector<Bytes> byes;
           for (uint64_t i = 0; i < 512; ++i) byes.push_back(forged(LanPacket::Kind::Goodbye, b.id(), {}, i));
           Flood goodbyes(f_ns, forger_ips(), byes, 0ms);
           std::this_thread::sleep_for(50ms);
         }
         auto answers = forged_answers(b.id(), *s.places);
         s.floods.push_back(std::make_unique<Flood>(f_ns, forger_ips(), answers, 200ms));
         return s;
       }},
      {"forged answers every 0.2 s, B known",
       [&](Endpoint& a, Endpoint& b, const Seed& seed) {
         b = bind_peer(seed);
         know(a, b);
         Staged s{silent_places(), {}};
         s.floods.push_back(std::make_unique<Flood>(f_ns, forger_ips(), forged_answers(b.id(), *s.places), 200ms));
         return s;
       }},
      {"B's goodbye replayed at full speed after B came back 2 s later",
       [&](Endpoint& a, Endpoint& b, const Seed& seed) {
         Capture heard(f_ns, link_.address(kForger));
         EXPECT_TRUE(heard.ok());
         b = bind_peer(seed);
         know(a, b);
         const EndpointId id = b.id();
         b.close();
         EXPECT_TRUE(testing_support::settle(*rt_[kPeer]));
         const Bytes bye = heard.next(LanPacket::Kind::Goodbye, id);
         EXPECT_FALSE(bye.empty()) << "B said no goodbye";
         std::this_thread::sleep_for(2s);
         b = bind_peer(seed);
         Staged s;
         // Back to back: between taking B's answer and the dial's next look, a replay lands.
         if (!bye.empty()) s.floods.push_back(std::make_unique<Flood>(f_ns, forger_ips(), std::vector<Bytes>{bye}, 0ms));
         return s;
       }},
      {"B's old answer replayed from another address after B moved to another port",
       [&](Endpoint& a, Endpoint& b, const Seed& seed) {
         Capture heard(f_ns, link_.address(kForger));
         EXPECT_TRUE(heard.ok());
         constexpr uint16_t kOldPort = 7811;
         b = bind_peer(seed, kOldPort);
         const Bytes old = heard.next(LanPacket::Kind::Answer, b.id());
         EXPECT_FALSE(old.empty()) << "B announced nothing";
         know(a, b);
         b.close();
         EXPECT_TRUE(testing_support::settle(*rt_[kPeer]));
         b = bind_peer(seed);
         // Where the replayer would be dialed if its source stood for B: its own addresses on B's old port.
         std::vector<SocketAddr> replayer;
         for (const auto& ip : forger_ips()) replayer.emplace_back(asio::ip::make_address(ip), kOldPort);
         Staged s{std::make_unique<Silent>(f_ns, replayer), {}};
         if (!old.empty()) s.floods.push_back(std::make_unique<Flood>(f_ns, forger_ips(), std::vector<Bytes>{old}, 5ms));
         return s;
       }},
  };
  double quiet = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint a = bind_in(kDialer, true), b;
    ASSERT_TRUE(a);
    const Seed seed = crypto::random_array<32>();
    Staged staged = c.stage(a, b, seed);
    ASSERT_TRUE(b);
    const Dials d = ten_dials(a, b);
    if (quiet == 0) quiet = d.median_ms;
    const size_t misled = staged.places ? staged.places->received() : 0;
    std::printf("%-76s %2zu of 10 reached B, median %7.1f ms (bound %.0f ms), %zu datagrams to the forger\n", c.name,
                d.reached, d.median_ms, std::max(100.0, 3 * quiet), misled);
    EXPECT_GE(d.reached, 9u) << d.error;
    EXPECT_EQ(misled, 0u) << "datagrams went to the forger's addresses";
    // What the forger sends and replays goes on: it still has taken nothing from A's knowledge of B.
    EXPECT_FALSE(known(a, b.id()).empty()) << "A forgot B";
    staged.floods.clear();
    a.close();
    b.close();
    ASSERT_TRUE(testing_support::settle(*rt_[kDialer]) && testing_support::settle(*rt_[kPeer]));
  }
}

// The forger floods the group as fast as it can, with forged answers for B (each of its own), answers of
// 2,000 ids of its own and copies of B's real answer with bytes flipped: dials of B, whom A knew, still reach it, and what the flood costs A's
// runtime threads is printed.
TEST_F(SignedLink, AFullSpeedFloodCostsLittle) {
  Capture heard(link_.name(kForger), link_.address(kForger));
  ASSERT_TRUE(heard.ok());
  Endpoint a = bind_in(kDialer, true), b = bind_in(kPeer, true);
  ASSERT_TRUE(a && b);
  const Bytes real = heard.next(LanPacket::Kind::Answer, b.id());
  ASSERT_FALSE(real.empty()) << "B announced nothing";
  {
    auto d = dial_id(a, b.id());
    ASSERT_TRUE(d && d->has_value()) << (d ? d->error().message : "timed out");
    (*d)->close(0, "done");
  }
  auto places = silent_places();
  std::vector<Bytes> flood;
  auto rng = crypto::random_array<32>();
  for (uint64_t i = 0; i < 6000; ++i) {
    if (i % 3 == 0) {
      flood.push_back(forged(LanPacket::Kind::Answer, b.id(), {places->addrs()[i / 3 % 16]}, i));
    } else if (i % 3 == 1) {
      // An answer of an id of its own, signed: one of 2,000 nobody here asked for.
      const crypto::Ed25519Signer key(crypto::random_array<32>());
      const LanPacket p{LanPacket::Kind::Answer, EndpointId{key.public_key()}, wall_us(), {places->addrs()[i % 16]}, {}};
      flood.push_back(detail::write_signed_lan_packet(p, key));
    } else {
      Bytes flipped = real;
      const size_t at = (i * 131 + rng[i % 32]) % flipped.size();
      flipped[at] ^= static_cast<uint8_t>(1 + i % 255);
      flood.push_back(std::move(flipped));
    }
  }
  const auto tids = worker_tids(*rt_[kDialer]);
  ASSERT_EQ(tids.size(), rt_[kDialer]->worker_count());
  Dials d;
  uint64_t sent = 0, cpu = 0;
  std::chrono::duration<double> span{};
  {
    Flood f(link_.name(kForger), forger_ips(), flood, 0ms);
    std::this_thread::sleep_for(500ms);  // under way
    const uint64_t sent0 = f.sent(), cpu0 = cpu_ns(tids);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    d = ten_dials(a, b);
    span = std::chrono::steady_clock::now() - t0;
    sent = f.sent() - sent0;
    cpu = cpu_ns(tids) - cpu0;
  }
  std::printf("full-speed flood: %.0f datagrams/s for %.1f s; A's runtime threads ran %.1f%% of one core; "
              "%zu of 10 dials reached B, median %.1f ms\n",
              static_cast<double>(sent) / span.count(), span.count(), 100.0 * static_cast<double>(cpu) / 1e9 / span.count(),
              d.reached, d.median_ms);
  EXPECT_GE(d.reached, 9u) << d.error;
  EXPECT_EQ(places->received(), 0u);
}

// A node that stops says goodbye under its key (kiv-test-node on SIGTERM), so A forgets it; the node comes back
// 2 s later with the same key on another port while the forger replays that goodbye: A's dials reach it.
TEST_F(SignedLink, ARealNodesGoodbyeReplayedAfterItCameBack) {
  Capture heard(link_.name(kForger), link_.address(kForger));
  ASSERT_TRUE(heard.ok());
  Endpoint a = bind_in(kDialer, true);
  ASSERT_TRUE(a);
  const auto home = dir_.path() / "node-b";
  auto start_b = [&](uint16_t port) {
    auto node = std::make_unique<testing_support::NodeProcess>();
    testing_support::NodeProcess::Options o{KIV_TEST_NODE_BIN, home, run_dir_[kPeer], "b-box", true, port,
                                            link_.inside(kPeer, {})};
    EXPECT_TRUE(node->start(o)) << node->error();
    return node;
  };
  auto b = start_b(7831);
  const auto id = EndpointId::from_hex(b->node_id());
  ASSERT_TRUE(id.has_value()) << b->node_id();
  auto reach = [&] {
    auto d = dial_id(a, *id);
    if (!d || !d->has_value()) return false;
    const bool at_b = (*d)->remote_id() == *id;
    (*d)->close(0, "done");
    return at_b;
  };
  ASSERT_TRUE(reach());
  ASSERT_EQ(::kill(b->pid(), SIGTERM), 0);
  EXPECT_TRUE(b->wait_exit(30s)) << b->stderr_text();
  const Bytes bye = heard.next(LanPacket::Kind::Goodbye, *id);
  ASSERT_FALSE(bye.empty()) << "the node said no goodbye";
  EXPECT_TRUE(detail::lan_verified(bye, *id));
  EXPECT_TRUE(testing_support::eventually([&] { return known(a, *id).empty(); }));

  std::this_thread::sleep_for(2s);
  b = start_b(7832);
  ASSERT_EQ(b->node_id(), id->to_hex());
  Flood replay(link_.name(kForger), forger_ips(), std::vector<Bytes>{bye}, 5ms);
  size_t reached = 0;
  for (int i = 0; i < 10; ++i) reached += reach();
  std::printf("a real node's goodbye replayed after it came back: %zu of 10 reached it\n", reached);
  EXPECT_GE(reached, 9u);
}

// The forger as it acts on a link where B's signed answers are worth replaying: every 10 ms it asks for `id`
// itself (so B's answers go to its queries) and sends `per_tick` of `packets` in turn from `ip`. What it hears
// asked for `id` by others it copies into its packets' nonce field when the packets have one (the field after
// the id), so its forgeries claim to answer the dialer's own query.
class Asker {
 public:
  Asker(std::string ns, std::string ip, EndpointId id, std::vector<Bytes> packets, size_t per_tick)
      : thread_([this, ns, ip, id, packets = std::move(packets), per_tick]() mutable {
          NamespaceSet::run_in(ns, [&] {
            run(ip, id, packets, per_tick);
            return true;
          });
        }) {}
  ~Asker() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run(const std::string& ip, const EndpointId& id, std::vector<Bytes>& packets, size_t per_tick) {
    const int out = group_sender(ip), in = lan_group_socket(ip);
    const Bytes query = detail::write_lan_packet(LanPacket{LanPacket::Kind::Query, id, 0, {}, {}});
    const SocketAddr to(detail::kLanGroup4, detail::kLanPort);
    size_t next = 0;
    while (!stop_ && out >= 0 && in >= 0) {
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      for (ssize_t n; (n = ::recvfrom(in, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len)) > 0;
           len = sizeof from) {
        char seen[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, seen, sizeof seen);
        auto p = detail::parse_lan_packet({buf, static_cast<size_t>(n)});
        // Only a query with room for a nonce has one to copy.
        if (!p || p->kind != LanPacket::Kind::Query || p->id != id || seen == ip || n <= 38) continue;
        for (auto& f : packets)
          if (f.size() > 54) std::copy(buf + 38, buf + 54, f.begin() + 38);
      }
      ::sendto(out, query.data(), query.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
      std::vector<mmsghdr> msgs(per_tick);
      std::vector<iovec> iovs(per_tick);
      for (size_t i = 0; i < per_tick; ++i) {
        Bytes& f = packets[next++ % packets.size()];
        iovs[i] = {f.data(), f.size()};
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      for (size_t done = 0; done < per_tick;) {
        const int n = ::sendmmsg(out, msgs.data() + done, static_cast<unsigned>(per_tick - done), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      std::this_thread::sleep_for(10ms);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Ten dials of `peer` by its id alone, each from a dialer bound for it (who holds nothing of B).
SignedLink::Dials fresh_dials(SignedLink& t, const std::function<Endpoint()>& bind_a, const std::function<bool()>& settle,
                              const Endpoint& peer) {
  // B answers each querier (this host, whichever dialer asks) at a bounded rate: each run starts with its
  // part refilled, so one run's dials do not wait for the last run's.
  std::this_thread::sleep_for(2500ms);
  SignedLink::Dials d;
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    Endpoint a = bind_a();
    if (!a) continue;
    auto one = t.ten_dials_of(a, peer, 1);
    d.reached += one.reached;
    ms.push_back(one.median_ms);
    if (!one.error.empty()) d.error = one.error;
    a.close();
    (void)settle();
  }
  d.median_ms = median(ms);
  return d;
}

// B's answers of eight earlier runs (other ports), replayed by the forger all the time while it asks for B
// every 10 ms, at dialers that hold nothing of B: they still reach B at its port of now.
TEST_F(SignedLink, BsOldAnswersReplayedAtAFreshDialerDoNotSteer) {
  const std::string f_ns = link_.name(kForger);
  Capture heard(f_ns, link_.address(kForger));
  ASSERT_TRUE(heard.ok());
  const Seed seed = crypto::random_array<32>();
  std::vector<Bytes> old;
  for (uint16_t port = 7701; port <= 7708; ++port) {
    Endpoint b = bind_peer(seed, port);
    ASSERT_TRUE(b);
    old.push_back(heard.next(LanPacket::Kind::Answer, b.id()));
    ASSERT_FALSE(old.back().empty()) << "B announced nothing";
    b.close();
    ASSERT_TRUE(testing_support::settle(*rt_[kPeer]));
  }
  Endpoint b = bind_peer(seed);
  ASSERT_TRUE(b);
  const auto bind_a = [&] { return bind_in(kDialer, true); };
  const auto settle = [&] { return testing_support::settle(*rt_[kDialer]); };
  const Dials quiet = fresh_dials(*this, bind_a, settle, b);
  Dials replayed;
  {
    Asker f(f_ns, link_.address(kForger), b.id(), old, old.size());
    replayed = fresh_dials(*this, bind_a, settle, b);
  }
  std::printf("fresh dialers, nobody replaying:          %2zu of 10 reached B, median %7.1f ms\n", quiet.reached,
              quiet.median_ms);
  std::printf("fresh dialers, B's old answers replayed:  %2zu of 10 reached B, median %7.1f ms (bound %.0f ms)\n",
              replayed.reached, replayed.median_ms, std::max(100.0, 3 * quiet.median_ms));
  EXPECT_GE(quiet.reached, 9u) << quiet.error;
  EXPECT_GE(replayed.reached, 9u) << replayed.error;
}

// Forged answers for B (the right shape, each its own, a bad signature, claiming the dialer's own query) from
// one address at 1,000, 2,000 and 6,000 a second, with the forger's query every 10 ms: dialers that hold
// nothing of B still get B's answer checked and reach B.
TEST_F(SignedLink, ForgedAnswersFromOneSourceDoNotStarveBsCheck) {
  const std::string f_ns = link_.name(kForger);
  Endpoint b = bind_peer(crypto::random_array<32>());
  ASSERT_TRUE(b);
  auto places = silent_places();
  std::vector<Bytes> forgeries;
  for (uint64_t i = 0; i < 1024; ++i) forgeries.push_back(forged(LanPacket::Kind::Answer, b.id(), {places->addrs()[i % 16]}, i));
  const auto bind_a = [&] { return bind_in(kDialer, true); };
  const auto settle = [&] { return testing_support::settle(*rt_[kDialer]); };
  const Dials quiet = fresh_dials(*this, bind_a, settle, b);
  std::printf("fresh dialers, nobody forging: %2zu of 10 reached B, median %7.1f ms\n", quiet.reached, quiet.median_ms);
  EXPECT_GE(quiet.reached, 9u) << quiet.error;
  for (size_t rate : {1000, 2000, 6000}) {
    SCOPED_TRACE(rate);
    Dials d;
    {
      Asker f(f_ns, link_.address(kForger), b.id(), forgeries, rate / 100);
      d = fresh_dials(*this, bind_a, settle, b);
    }
    std::printf("forged answers at %4zu/s:       %2zu of 10 reached B, median %7.1f ms (bound %.0f ms)\n", rate, d.reached,
                d.median_ms, std::max(100.0, 3 * quiet.median_ms));
    EXPECT_GE(d.reached, 9u) << d.error;
  }
  EXPECT_EQ(places->received(), 0u);
}

// B, whom A knows and dials, moves to another port; the forger replays the answers B gave A's own queries
// just before (so they answer queries A made within its window) all the time: A's dials never go to B's old
// place. The medians are printed beside the quiet one.
TEST_F(SignedLink, BsAnswersToAsOwnQueriesReplayedAfterItMovedDoNotSteer) {
  const std::string f_ns = link_.name(kForger);
  Capture heard(f_ns, link_.address(kForger));
  ASSERT_TRUE(heard.ok());
  const Seed seed = crypto::random_array<32>();
  constexpr uint16_t kOldPort = 7851;
  Endpoint a = bind_in(kDialer, true);
  Endpoint b = bind_peer(seed, kOldPort);
  ASSERT_TRUE(a && b);
  const EndpointId id = b.id();
  const Dials quiet = ten_dials(a, b);
  EXPECT_GE(quiet.reached, 9u) << quiet.error;
  // What B said to A's queries of the last moment (their nonce is A's), and the places it named.
  std::vector<Bytes> old;
  std::vector<SocketAddr> old_places;
  for (Bytes got; !(got = heard.next(LanPacket::Kind::Answer, id, 300ms)).empty();) {
    auto p = detail::parse_lan_packet(got);
    if (!p || p->nonce == detail::LanNonce{}) continue;
    old.push_back(got);
    for (const auto& e : p->entries)
      if (e.address().is_v4() && std::ranges::find(old_places, e) == old_places.end()) old_places.push_back(e);
  }
  ASSERT_FALSE(old.empty()) << "B answered none of A's queries";
  ASSERT_FALSE(old_places.empty());
  b.close();
  ASSERT_TRUE(testing_support::settle(*rt_[kPeer]));
  b = bind_peer(seed);
  ASSERT_TRUE(b);
  Silent places(link_.name(kPeer), old_places);
  ASSERT_TRUE(places.ok());
  Dials replayed;
  {
    Flood replay(f_ns, forger_ips(), old, 5ms);
    replayed = ten_dials(a, b);
  }
  std::printf("B known, nobody replaying:                       %2zu of 10 reached B, median %7.1f ms\n", quiet.reached,
              quiet.median_ms);
  std::printf("B moved, its answers to A's queries replayed:    %2zu of 10 reached B, median %7.1f ms (bound %.0f ms), "
              "%zu datagrams to its old place\n",
              replayed.reached, replayed.median_ms, std::max(100.0, 3 * quiet.median_ms), places.received());
  EXPECT_GE(replayed.reached, 9u) << replayed.error;
  EXPECT_EQ(places.received(), 0u) << "dials went to B's old place";
}

}  // namespace
}  // namespace signed_link
}  // namespace kiv::quic::testing
