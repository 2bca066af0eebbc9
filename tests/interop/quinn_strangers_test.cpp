// A stranger to our endpoint, staged with quinn (the peer's gaps, junk and churn actions): stream data that
// reaches us with gaps, junk from the path of its live connections, a churn of fresh keys. The endpoint keeps
// every accepted connection's handle, as an application does; what a connection held must go when it ends.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "interop/quinn_peer.hpp"
#include "support/quic_fixture.hpp"
#include "support/eventually.hpp"
#include "support/sanitized.hpp"

namespace kiv::interop::strangers {
namespace {

using quic::BindOptions;
using quic::EndpointAddr;
using quic::QuicHeld;
using quic::TransportConfig;
using testing_support::eventually;

constexpr const char* kAlpn = "kiv-core/net/0";

size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class QuinnStrangers : public quic::testing::QuicTest {
 protected:
  void TearDown() override {
    for (auto& ep : endpoints_) ep.close();
    endpoints_.clear();
    {
      std::lock_guard lock(log_->mu);
      log_->kept.clear();
    }
    QuicTest::TearDown();
  }

  // Our endpoint, serving the peer protocol and keeping what it accepted.
  Endpoint serving(BindOptions o, TransportConfig transport = {}) {
    Endpoint ep = bind_with(std::move(o), transport);
    if (ep) {
      endpoints_.push_back(ep);
      log_->keep = true;
      runtime::spawn(rt_->executor(), serve(ep, log_), "interop serve");
    }
    return ep;
  }

  // An ordinary peer of `node` (a kiv endpoint at an address of its own) and its connection.
  Connection ordinary_peer(Endpoint& node) {
    endpoints_.push_back(bind_with(options({kAlpn}), {}, {.loopback_v4 = "127.0.0.2"}));
    auto c = run<quic::Result<Connection>>([&]() { return endpoints_.back().connect(v4(node), kAlpn); }, 60s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    return c ? *c : Connection{};
  }

  std::string echo(Connection conn, std::string body) {
    return run<std::string>([conn, body]() { return echo_once(conn, body); }, 60s);
  }

  size_t state_of(Endpoint& ep) {
    return run<size_t>([&]() { return quic::quic_state_bytes(ep); });
  }

  // Whether `node` is back to `conns` connections and the process to what ngtcp2 and GnuTLS held at `held`.
  static bool let_go(const Endpoint& node, size_t conns, const QuicHeld& held) {
    const QuicHeld now = quic::quic_held();
    return node.connection_count() == conns && now.ngtcp2_conns <= held.ngtcp2_conns &&
           now.tls_sessions <= held.tls_sessions;
  }

  std::string closes_text() {
    std::lock_guard lock(log_->mu);
    std::string out;
    for (const auto& e : log_->closes) out += "closed: " + e.message + "\n";
    return out;
  }

  static EndpointAddr v4(const Endpoint& ep) { return testing_support::v4_only(ep.addr()); }

  quic::Seed quinn_seed_ = crypto::random_array<32>();
  std::shared_ptr<ServeLog> log_ = std::make_shared<ServeLog>();
  std::vector<Endpoint> endpoints_;
};

// Every other datagram of quinn's dropped while 8 connections write 4 streams each, never finished: what the
// node holds beyond the gaps stays within its bound (the party holding the most loses a connection), an
// ordinary peer carries on, and once the stranger's connections end the node holds none of their state.
TEST_F(QuinnStrangers, QuinnStreamsWithGapsStayWithinTheBoundAndTheirStateGoesWithThem) {
  constexpr size_t kBound = 512 << 10, kBytes = 4 << 20;
  BindOptions bounded = options({kAlpn});
  bounded.max_quic_state = kBound;
  Endpoint node = serving(bounded);
  Connection ordinary = ordinary_peer(node);
  ASSERT_TRUE(ordinary);
  const size_t conns = node.connection_count();
  const QuicHeld held = quic::quic_held();
  const size_t rss = rss_bytes();
  QuinnProcess stranger;
  ASSERT_TRUE(stranger.start(client_args(quinn_seed_, v4(node), {"gaps", "8", "4", std::to_string(kBytes)})));
  ASSERT_TRUE(stranger.wait_line("GAPS 8 4")) << stranger.text();
  const std::string limit = "QUIC state limit reached: this host keeps at most 512 KiB for its connections";
  size_t peak = 0, rss_peak = rss;
  EXPECT_TRUE(eventually(
      [&] {
        peak = std::max(peak, state_of(node));
        rss_peak = std::max(rss_peak, rss_bytes());
        return log_->closes_with(limit) > 0;
      },
      60s))
      << "the node still holds every connection with gaps; its QUIC state peaked at " << peak << "\n"
      << stranger.text();
  std::printf("QUIC state peaked at %zu bytes of the bound's %zu; RSS grew %zu bytes\n", peak, kBound, rss_peak - rss);
  // Sampled between receive batches, after each of which the bound is applied.
  EXPECT_LE(peak, kBound + kBound / 4);
  // What the process holds, not only what ngtcp2 counts (with no bound the gaps took 4 MB of RSS in a minute).
  if (!testing_support::sanitized()) {
    EXPECT_LT(rss_peak - rss, 4 * kBound + (1 << 20));
  }
  EXPECT_EQ(echo(ordinary, "beside the gaps"), "");
  stranger.say("end");
  EXPECT_TRUE(stranger.wait_line("ENDED")) << stranger.text();
  EXPECT_TRUE(eventually([&] { return let_go(node, conns, held); }))
      << node.connection_count() << " connections, " << quic::quic_held().ngtcp2_conns << " ngtcp2 connections of "
      << held.ngtcp2_conns << " before\n"
      << stranger.text() << closes_text();
  EXPECT_EQ(stranger.wait_exit(), 0) << stranger.text();
}

// Junk (short headers, ids the node never issued) from the socket of 8 live quinn connections and of a
// handshake the node has one datagram of: the junk belongs to none of them, so it widens no handshake's
// allowance before address validation (3 times what came of it), and the connections carry streams after it.
TEST_F(QuinnStrangers, JunkFromQuinnsOwnPathWidensNoBudgetAndItsConnectionsCarryOn) {
  TransportConfig quick;
  quick.handshake_timeout = 4s;
  Endpoint node = serving(options({kAlpn}), quick);
  Connection ordinary = ordinary_peer(node);
  ASSERT_TRUE(ordinary);
  QuinnProcess stranger;
  ASSERT_TRUE(stranger.start(client_args(quinn_seed_, v4(node), {"junk", "8", "2000", "40"})));
  ASSERT_TRUE(stranger.wait_line("STALLED ")) << stranger.text();
  ASSERT_TRUE(stranger.wait_line("JUNK 2000")) << stranger.text();
  ASSERT_TRUE(stranger.wait_line("ECHOED 8")) << stranger.text();
  EXPECT_EQ(echo(ordinary, "beside the junk"), "");
  // The stalled handshake has sent all it will once it timed out.
  ASSERT_TRUE(eventually([&] { return quic::half_open_count(node) == 0; }, 60s));
  stranger.say("count");
  auto line = stranger.wait_line("AMPLIFY ");
  ASSERT_TRUE(line) << stranger.text();
  size_t back = 0, out = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "AMPLIFY %zu %zu", &back, &out), 2) << *line;
  std::printf("the node sent the stalled handshake %zu bytes for its %zu: %.2fx\n", back, out,
              static_cast<double>(back) / static_cast<double>(out));
  EXPECT_GT(out, 0u);
  EXPECT_LE(back, 3 * out);
  stranger.stop();
}

// 200 dials from one quinn socket, each as a fresh key, one stream and a close: each is accepted as its own
// key, and the node gives back every place and all it held for them. Each dial is bounded; the node may make
// one wait (a rate of handshakes per source).
TEST_F(QuinnStrangers, AChurnOfFreshQuinnKeysIsAcceptedKeyByKeyAndLeavesNothingBehind) {
  constexpr size_t kDials = 200;
  Endpoint node = serving(options({kAlpn}));
  const size_t conns = node.connection_count();
  const QuicHeld held = quic::quic_held();
  auto r = run_quinn_client(quinn_seed_, v4(node), {"churn", std::to_string(kDials)}, 300s);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.has(fmt::format("CHURN {}", kDials))) << r.out;
  std::set<std::string> dialed;
  std::istringstream lines(r.out);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("CHURNED ")) dialed.insert(l.substr(8));
  }
  EXPECT_EQ(dialed.size(), kDials);
  ASSERT_TRUE(log_->wait_accepted(kDials));
  {
    std::lock_guard lock(log_->mu);
    std::set<std::string> accepted;
    for (const auto& id : log_->accepted) accepted.insert(id.to_hex());
    EXPECT_EQ(accepted, dialed);
  }
  EXPECT_TRUE(eventually([&] { return let_go(node, conns, held); }))
      << node.connection_count() << " connections of " << conns << ", " << quic::quic_held().ngtcp2_conns
      << " ngtcp2 connections of " << held.ngtcp2_conns << " before";
}

}  // namespace
}  // namespace kiv::interop::strangers
