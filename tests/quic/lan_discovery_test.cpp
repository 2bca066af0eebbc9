// Local-network discovery. The packet reader, as a table of inputs; then endpoints in two network namespaces of
// the test's own joined by a veth pair (no multicast in the machine's own namespace: without root these skip),
// each side with its own runtime directory so the per-host records cannot help: a dial by id alone finds the
// peer through the link, a forged answer costs one failed key check, and a closed peer is found no more.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "quic_fixture.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace kiv::quic::testing {
namespace {

using detail::LanPacket;
using detail::parse_lan_packet;
using detail::write_lan_packet;
using testing_support::NamespacePair;
namespace fs = std::filesystem;

EndpointId id_of(uint8_t fill) {
  EndpointId id;
  id.bytes.fill(fill);
  return id;
}

std::vector<uint8_t> header(uint8_t kind, uint8_t version = 1) {
  std::vector<uint8_t> v = {'k', 'i', 'v', 'L', version, kind};
  v.insert(v.end(), 32, 0xab);
  return v;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

TEST(LanPacket, ReadsWhatItWritesAndNothingElse) {
  const LanPacket answer{LanPacket::Kind::Answer, id_of(0xab),
                         {*parse_socket_addr("0.0.0.0:7700"), *parse_socket_addr("10.0.0.2:7700"),
                          *parse_socket_addr("[fd00::2]:7701")}};
  for (const auto& p : {answer, LanPacket{LanPacket::Kind::Query, id_of(0xab), {}},
                        LanPacket{LanPacket::Kind::Goodbye, id_of(0xab), {}}}) {
    auto back = parse_lan_packet(write_lan_packet(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
  std::vector<uint8_t> oversized = cat(header(2), {8});
  for (int i = 0; i < 9; ++i) oversized.insert(oversized.end(), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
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
      {"another version", header(1, 2), false},
      {"kind 0", header(0), false},
      {"kind 4", header(4), false},
      {"answer without a count", header(2), false},
      {"answer of no entries", cat(header(2), {0}), true},
      {"goodbye of one v4 entry", cat(header(3), {1, 4, 10, 0, 0, 1, 0x1e, 0x14}), true},
      {"entry of family 5", cat(header(2), {1, 5, 10, 0, 0, 1, 0x1e, 0x14}), false},
      {"entry with port 0", cat(header(2), {1, 4, 10, 0, 0, 1, 0, 0}), false},
      {"entry cut short", cat(header(2), {1, 4, 10, 0, 0, 1, 0x1e}), false},
      {"count above the entries", cat(header(2), {2, 4, 10, 0, 0, 1, 0x1e, 0x14}), false},
      {"a byte after the entries", cat(header(2), {1, 4, 10, 0, 0, 1, 0x1e, 0x14, 0}), false},
      {"nine entries", oversized, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lan_packet(c.bytes).has_value(), c.parses) << c.name;
}

// A loopback-bound endpoint sends nothing on any network, whatever its discovery setting.
TEST_F(QuicTest, LoopbackEndpointHasNoLanDiscovery) {
  auto o = options({"kiv-core/net/0"});
  o.no_mdns = false;
  Endpoint ep = bind_with(o);
  ASSERT_TRUE(ep);
  EXPECT_FALSE(has_lan_discovery(ep));
}

// A socket of the test's on the group, in one namespace of the pair: it hears what is sent there and sends
// queries and forged answers of its own.
class GroupSocket {
 public:
  GroupSocket() = default;
  explicit GroupSocket(const std::string& local_ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(detail::kLanPort);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ip_mreq m{};
    auto group = detail::kLanGroup4.to_bytes();
    std::memcpy(&m.imr_multiaddr, group.data(), 4);
    ::inet_pton(AF_INET, local_ip.c_str(), &m.imr_interface);
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m.imr_interface, sizeof m.imr_interface) == 0;
    unsigned char ttl = 1;
    ok_ = ok_ && ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
  }
  GroupSocket(GroupSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ok_(o.ok_) {}
  GroupSocket& operator=(GroupSocket&& o) noexcept {
    std::swap(fd_, o.fd_);
    ok_ = o.ok_;
    return *this;
  }
  ~GroupSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  void send(const LanPacket& p) const {
    auto bytes = write_lan_packet(p);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(detail::kLanPort);
    auto group = detail::kLanGroup4.to_bytes();
    std::memcpy(&to.sin_addr, group.data(), 4);
    ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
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
  bool ok_ = false;
};

class AcrossTheLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!link_.ok()) GTEST_SKIP() << "cannot create network namespaces here: " << link_.error();
    std::string tmpl = (fs::temp_directory_path() / "kiv-lan-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    saved_runtime_dir_ = env_get_os("XDG_RUNTIME_DIR");
    for (size_t i = 0; i < 2; ++i) {
      run_dir_[i] = dir_ / fmt::format("run{}", i);
      fs::create_directories(run_dir_[i]);
      fs::permissions(run_dir_[i], fs::perms::owner_all);
      auto rt = link_.run_inside(i, [] {
        auto rt = runtime::Runtime::start(2, "kiv-broker-net");
        return rt ? *rt : nullptr;
      });
      ASSERT_TRUE(rt && *rt) << "no runtime in namespace " << link_.name(i);
      rt_[i] = *rt;
      // Everything bound below runs on these workers: they must be in the pair's namespaces.
      auto outside = testing_support::run_within<bool>(
          *rt_[i], []() -> Task<bool> { co_return testing_support::outside_machine_namespace(); }, 30s);
      ASSERT_TRUE(outside && *outside) << "runtime " << i << " is not in its namespace";
    }
  }
  void TearDown() override {
    for (auto& rt : rt_) testing_support::stop_settled(rt);
    if (saved_runtime_dir_) env_set("XDG_RUNTIME_DIR", *saved_runtime_dir_);
    else env_unset("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // An endpoint on every interface of namespace i, under `seed`; its per-host records go to i's own directory.
  Endpoint bind_in(size_t i, const Seed& seed, bool discovery) {
    env_set("XDG_RUNTIME_DIR", run_dir_[i].string());
    BindOptions o;
    o.secret_key = seed;
    o.relay = RelayChoice::disabled();
    o.alpns = {"kiv-core/net/0"};
    o.no_mdns = !discovery;
    o.bind_mode = BindMode::default_mode();
    auto ex = rt_[i]->executor();
    auto ep = testing_support::run_within<Result<Endpoint>>(
        *rt_[i], [=]() { return Endpoint::bind(ex, o, {}); }, 30s);
    env_set("XDG_RUNTIME_DIR", run_dir_[0].string());
    EXPECT_TRUE(ep && *ep) << (ep && !*ep ? ep->error().message : "bind timed out");
    return ep && *ep ? **ep : Endpoint{};
  }

  // A dial from `from` (in namespace 0) of `id` alone; nullopt when it did not end within `limit`.
  std::optional<Result<Connection>> dial_id(Endpoint from, const EndpointId& id, std::chrono::milliseconds limit = 30s) {
    return testing_support::run_within<Result<Connection>>(
        *rt_[0], [=]() mutable { return from.connect(EndpointAddr{id, {}}, "kiv-core/net/0"); }, limit);
  }

  std::vector<SocketAddr> known(Endpoint at, const EndpointId& id) {
    auto r = testing_support::run_within<std::vector<SocketAddr>>(*rt_[0], [=]() { return lan_known(at, id); }, 30s);
    return r.value_or(std::vector<SocketAddr>{});
  }

  GroupSocket group_socket(size_t i) {
    auto s = link_.run_inside(i, [&] { return std::make_shared<GroupSocket>(link_.address(i)); });
    EXPECT_TRUE(s && (*s)->ok()) << "no group socket in namespace " << link_.name(i);
    return s ? std::move(**s) : GroupSocket{};
  }

  // The address of `ep` on the link (in namespace i).
  SocketAddr link_addr(const Endpoint& ep, size_t i) {
    for (const auto& a : ep.addr().addrs)
      if (a.address().to_string() == link_.address(i)) return a;
    ADD_FAILURE() << "no link address in " << render_endpoint_addr(ep.addr());
    return {};
  }

  NamespacePair link_;
  fs::path dir_;
  std::array<fs::path, 2> run_dir_;
  std::array<std::shared_ptr<runtime::Runtime>, 2> rt_;
  std::optional<std::string> saved_runtime_dir_;
};

// A forged answer sends the dial to a third endpoint under another key: with nothing else known that attempt
// fails its key check (and the forged address is dropped); once the peer is up, the dial reaches it by its
// id alone, forged answer or not.
TEST_F(AcrossTheLink, DialByIdFindsThePeerPastAForgedAnswer) {
  Endpoint dialer = bind_in(0, crypto::random_array<32>(), true);
  Endpoint third = bind_in(1, crypto::random_array<32>(), false);
  ASSERT_TRUE(dialer && third);
  ASSERT_TRUE(has_lan_discovery(dialer));
  const Seed peer_seed = crypto::random_array<32>();
  EndpointId peer_id;
  peer_id.bytes = proto::NodeKey::from_seed(peer_seed).identity().to_bytes();
  const SocketAddr decoy = link_addr(third, 1);
  GroupSocket forger = group_socket(1);
  const LanPacket forged{LanPacket::Kind::Answer, peer_id, {decoy}};

  forger.send(forged);
  ASSERT_TRUE(testing_support::eventually([&] { return known(dialer, peer_id) == std::vector{decoy}; }));
  auto lone = dial_id(dialer, peer_id);
  ASSERT_TRUE(lone.has_value()) << "the dial did not end by itself";
  ASSERT_FALSE(lone->has_value());
  EXPECT_NE(lone->error().message.find("peer key does not match the dialed id"), std::string::npos)
      << lone->error().message;
  EXPECT_TRUE(known(dialer, peer_id).empty());

  Endpoint peer = bind_in(1, peer_seed, true);
  ASSERT_TRUE(peer);
  forger.send(forged);
  ASSERT_TRUE(testing_support::eventually([&] {
    auto k = known(dialer, peer_id);
    return std::ranges::find(k, decoy) != k.end();
  }));
  auto found = dial_id(dialer, peer_id);
  ASSERT_TRUE(found.has_value()) << "the dial did not end by itself";
  ASSERT_TRUE(found->has_value()) << found->error().message;
  EXPECT_EQ((*found)->remote_id(), peer_id);
  EXPECT_FALSE((*found)->remote_address().address().is_loopback());
}

// A closed endpoint says goodbye and answers no more: a dial of its id then fails by itself (within the
// discovery window, not the handshake's idle timeout), and a query for it gets no answer.
TEST_F(AcrossTheLink, AClosedPeerIsFoundNoMore) {
  Endpoint dialer = bind_in(0, crypto::random_array<32>(), true);
  Endpoint peer = bind_in(1, crypto::random_array<32>(), true);
  ASSERT_TRUE(dialer && peer);
  const EndpointId peer_id = peer.id();
  GroupSocket listener = group_socket(0);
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
  GroupSocket asker = group_socket(0);
  Endpoint peer = bind_in(1, crypto::random_array<32>(), true);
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

}  // namespace
}  // namespace kiv::quic::testing
