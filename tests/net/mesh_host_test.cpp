// Network hosts started with a membership source: the seed proof gates every node connection. Each node's
// membership and proof context are backed by a subnet store and a roster store of its own directory.
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/mesh/exchange.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/testing/host_probe.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "support/eventually.hpp"
#include "support/test_runtime.hpp"
#include "support/temp_dir.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing_support::eventually;

// Every byte is the same, so one small number names a seed: two nodes share a seed exactly when
// their tests give them the same number.
store::Seed seed_of(uint8_t b) {
  store::Seed s;
  s.fill(b);
  return s;
}

// One node: its stores in a directory of its own, and a host whose membership and context read and write them.
struct MeshNode {
  fs::path dir;
  NetHostPtr host;

  fs::path subnets() const { return dir / "subnet.json"; }
  fs::path roster() const { return dir / "roster.json"; }

  // A subnet at `epoch` with seed byte `b`, and, when given, the seed byte of its previous epoch.
  void hold(const std::string& name, uint8_t b, uint64_t epoch, std::optional<uint8_t> prev = {}) {
    // The file is loaded, extended and saved, so a second call adds a subnet to those the node
    // already holds. The previous seed is set on the last record, which is the one just created.
    auto store = store::SubnetStore::load_from(subnets());
    ASSERT_TRUE(store.create(name, seed_of(b), epoch));
    if (prev) store.subnets.back().prev_seed_hex = store::seed_to_hex(seed_of(*prev));
    ASSERT_TRUE(store.save_to(subnets()));
  }

  void know(const store::RosterEntry& e) {
    auto r = store::RosterStore::load_from(roster());
    r.upsert(e);
    ASSERT_TRUE(r.save_to(roster()));
  }

  // Reads the file afresh, so a test sees what the seed sink has written and not a copy from
  // before.
  std::optional<store::SubnetRecord> subnet(const std::string& name) const {
    return store::SubnetStore::load_from(subnets()).find(name);
  }

  // Keys have the form "beta/a-beta-peer", subnet first. They are sorted so that a test can
  // compare the whole list whatever order the entries arrived in.
  std::vector<std::string> roster_keys() const {
    std::vector<std::string> out;
    for (const auto& m : store::RosterStore::load_from(roster()).members) out.push_back(m.subnet + "/" + m.pubkey_hex);
    std::sort(out.begin(), out.end());
    return out;
  }

  mesh::MembershipSource membership() const {
    // The closure holds only the path and loads the file at each call, so a seed that the seed
    // sink stored counts from the next call on, with no restart of the host.
    return [path = subnets()] {
      std::vector<mesh::MembershipEntry> out;
      for (const auto& rec : store::SubnetStore::load_from(path).subnets) {
        auto seed = rec.seed_bytes();
        // A record whose seed cannot be read as bytes is left out of the membership, and the
        // others still count.
        if (!seed) continue;
        mesh::MembershipEntry e{rec.name, {seed->begin(), seed->end()}, rec.epoch, std::nullopt};
        // The previous seed is given the epoch just below the current one: a record at epoch 6
        // offers its previous seed as epoch 5. Epoch 0 has nothing below it, and subtracting from
        // it would wrap round to the largest unsigned value.
        if (rec.prev_seed_hex && rec.epoch > 0) {
          if (auto prev = store::seed_from_hex(*rec.prev_seed_hex))
            e.previous = mesh::PreviousSeed{{prev->begin(), prev->end()}, rec.epoch - 1};
        }
        out.push_back(std::move(e));
      }
      return out;
    };
  }

  mesh::ProofContext context() const {
    // One mutex for the three callbacks, shared because they outlive this call. Each sink loads a
    // whole file, changes it and writes it back, so two running at once could otherwise lose what
    // one of them wrote.
    auto mu = std::make_shared<std::mutex>();
    mesh::ProofContext c;
    // Gathers entries of the proven subnets only. This filter is what keeps the roster of a subnet
    // that a peer merely claims out of the gossip sent to it.
    c.roster_source = [path = roster(), mu](const std::set<std::string>& proven, const json::Value&) {
      std::lock_guard lock(*mu);
      mesh::RosterGossip g;
      for (const auto& name : proven) {
        auto part = store::RosterStore::load_from(path).for_subnet(name);
        g.members.insert(g.members.end(), part.members.begin(), part.members.end());
        g.tombstones.insert(g.tombstones.end(), part.tombstones.begin(), part.tombstones.end());
      }
      return g;
    };
    // Received members are merged one by one into the entries already stored, so a node's own
    // entries stay beside those it learns. Received tombstones are not stored.
    c.roster_sink = [path = roster(), mu](std::vector<store::RosterEntry> members, std::vector<store::Tombstone>) {
      std::lock_guard lock(*mu);
      auto r = store::RosterStore::load_from(path);
      for (auto& m : members) r.upsert(std::move(m));
      (void)r.save_to(path);
    };
    // The current seed is moved to the previous one before it is overwritten; the other order
    // would lose it. A record with seed 5 at epoch 5 that is pushed seed 6 at epoch 6 ends with 6
    // as its seed and 5 as its previous one. A subnet the node does not hold is not added.
    c.seed_sink = [path = subnets(), mu](const std::string& subnet, std::vector<uint8_t> seed, uint64_t epoch) {
      std::lock_guard lock(*mu);
      auto store = store::SubnetStore::load_from(path);
      for (auto& rec : store.subnets) {
        if (rec.name != subnet) continue;
        rec.prev_seed_hex = rec.seed_hex;
        rec.seed_hex = store::seed_to_hex(seed);
        rec.epoch = epoch;
      }
      (void)store.save_to(path);
    };
    return c;
  }

  // Comes before addr() and proven(), which use the host. Without a context the host still has its
  // membership to prove, but none of this node's callbacks for rosters and seeds.
  void start(bool with_context = true) {
    NetHostConfig config;
    config.membership = membership();
    auto h = start_net_host(std::move(config));
    ASSERT_TRUE(h) << h.error().message;
    host = *h;
    if (with_context) host->set_proof_context(context());
  }

  quic::EndpointAddr addr() const { return *quic::endpoint_addr_from_json(host->own_addr()); }

  // Nothing when the host has no such connection, and an empty set when the connection is
  // registered with no subnet proven. The tests tell the two apart.
  std::optional<std::set<std::string>> proven(uint64_t conn_id) const {
    auto entry = testing::HostProbe::conn_entry(*host, conn_id);
    if (!entry) return std::nullopt;
    return entry->proven;
  }
};

class MeshHost : public ::testing::Test {
 protected:
  // The nodes let go of their hosts here, while the directory that the hosts' callbacks read and
  // write still exists.
  void TearDown() override { nodes_.clear(); }

  // Each node is allocated on its own, so the reference returned stays valid when a later call
  // makes the vector grow; the tests hold several at once.
  MeshNode& node(const std::string& name) {
    auto n = std::make_unique<MeshNode>();
    n->dir = root_ / name;
    fs::create_directories(n->dir);
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  static store::RosterEntry member(const std::string& pubkey, const std::string& subnet) {
    return store::RosterEntry{pubkey, subnet, "lab", "m", std::nullopt, "1", 1};
  }

  // The order of these members matters: root_ is initialised from tmp_, and the nodes, declared
  // last, are destroyed before the directory is.
  testing_support::TempDir tmp_{"kiv-mesh-host"};
  fs::path root_ = tmp_.path();
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

using Proven = std::optional<std::set<std::string>>;

// Only alpha is held by both nodes, so a's beta and b's gamma must be missing from the proven set
// at either end.
TEST_F(MeshHost, NodesWithOneCommonSeedRegisterEachOtherWithTheSubnetProven) {
  auto& a = node("a");
  auto& b = node("b");
  a.hold("alpha", 1, 3);
  a.hold("beta", 2, 1);
  b.hold("alpha", 1, 3);
  b.hold("gamma", 3, 1);
  a.start(false);
  b.start(false);
  auto dialed = a.host->dial_peer(b.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->second, b.host->node_id_hex());
  EXPECT_EQ(a.proven(dialed->first), (Proven{{"alpha"}}));
  // The dial returning says nothing about b, which registers the connection on its own time, so
  // the test waits for it. It is b's first connection and has id 1 there.
  ASSERT_TRUE(eventually([&] { return b.host->conn_count() == 1; }));
  EXPECT_EQ(b.proven(1), (Proven{{"alpha"}}));
  EXPECT_EQ(b.host->conn_remote_id_hex(1), a.host->node_id_hex());

  // The proof stream is nobody's client stream: the first stream opened afterwards is stream 1 on both ends.
  auto sid = a.host->open_stream(dialed->first);
  ASSERT_TRUE(sid) << sid.error().message;
  EXPECT_EQ(*sid, 1u);
  const std::string text = "after the proof\n";
  ASSERT_TRUE(a.host->send_stream(*sid, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true));
  ASSERT_TRUE(eventually([&] {
    auto list = b.host->list_streams();
    return list.size() == 1 && list[0].finished;
  }));
  EXPECT_EQ(b.host->list_streams()[0].stream_id, 1u);
  EXPECT_EQ(a.host->list_streams().size(), 1u);
}

// The name and the epoch agree and only the seed bytes differ, so the refusal shows that neither
// of the first two is enough.
TEST_F(MeshHost, DifferentSeedsAreRefusedOnBothSides) {
  auto& a = node("a");
  auto& b = node("b");
  a.hold("alpha", 1, 3);
  b.hold("alpha", 2, 3);
  a.start();
  b.start();
  auto dialed = a.host->dial_peer(b.addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(dialed.error().kind, IoKind::Other);
  EXPECT_EQ(a.host->conn_count(), 0u);
  EXPECT_EQ(b.host->conn_count(), 0u);
  // And the other way round, where b is the dialer.
  auto back = b.host->dial_peer(a.addr());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a.host->conn_count(), 0u);
}

TEST_F(MeshHost, ANodeAnEpochBehindReceivesTheSeedAndProvesItNextTime) {
  auto& a = node("a");
  auto& b = node("b");
  // a has moved on to seed 6 at epoch 6 and keeps seed 5 as its previous one, which is the seed b
  // still holds as current at epoch 5.
  a.hold("alpha", 6, 6, 5);
  b.hold("alpha", 5, 5);
  a.start();
  b.start();

  auto first = a.host->dial_peer(b.addr());
  ASSERT_TRUE(first) << first.error().message;
  // b proved only a's previous seed: accepted, but with nothing proven.
  EXPECT_EQ(a.proven(first->first), (Proven{std::set<std::string>{}}));
  ASSERT_TRUE(eventually([&] { return b.host->conn_count() == 1; }));
  EXPECT_EQ(b.proven(1), (Proven{{"alpha"}}));
  // Read without a wait of its own: the seed is expected to be stored by the time b has registered
  // the connection.
  auto pushed = b.subnet("alpha");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->epoch, 6u);
  EXPECT_EQ(pushed->seed_hex, store::seed_to_hex(seed_of(6)));
  EXPECT_EQ(pushed->prev_seed_hex, store::seed_to_hex(seed_of(5)));
  EXPECT_EQ(a.subnet("alpha")->epoch, 6u);

  // The next connection, dialed by b this time, proves the current seed on both ends.
  auto second = b.host->dial_peer(a.addr());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(b.proven(second->first), (Proven{{"alpha"}}));
  // The first connection is still registered, so the count goes to two and the new one has id 2 at
  // a.
  ASSERT_TRUE(eventually([&] { return a.host->conn_count() == 2; }));
  EXPECT_EQ(a.proven(2), (Proven{{"alpha"}}));
}

TEST_F(MeshHost, APeerThatClaimsASubnetItCannotProveGetsNothingOfItFromGossip) {
  auto& a = node("a");
  auto& c = node("c");
  auto& d = node("d");
  a.hold("alpha", 1, 3);
  a.hold("beta", 2, 1);
  // Each entry's name says which node knew it first, so an entry found later in another node's
  // roster shows that gossip carried it there.
  a.know(member("a-alpha-peer", "alpha"));
  a.know(member("a-beta-peer", "beta"));
  c.hold("alpha", 9, 3);  // the name, not the seed
  c.hold("beta", 2, 1);
  c.know(member("c-alpha-peer", "alpha"));
  c.know(member("c-beta-peer", "beta"));
  d.hold("alpha", 9, 3);
  d.know(member("d-alpha-peer", "alpha"));
  a.start();
  c.start();
  d.start();

  auto dialed = c.host->dial_peer(a.addr());
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(c.proven(dialed->first), (Proven{{"beta"}}));
  ASSERT_TRUE(eventually([&] { return a.host->conn_count() == 1; }));
  EXPECT_EQ(a.proven(1), (Proven{{"beta"}}));
  // Each side's roster was written before its connection was registered.
  EXPECT_EQ(c.roster_keys(), (std::vector<std::string>{"alpha/c-alpha-peer", "beta/a-beta-peer", "beta/c-beta-peer"}));
  // Each side gained the other's beta entry and nothing else: a has no "alpha/c-alpha-peer",
  // though both hold a subnet of that name.
  EXPECT_EQ(a.roster_keys(), (std::vector<std::string>{"alpha/a-alpha-peer", "beta/a-beta-peer", "beta/c-beta-peer"}));

  // A node whose only claim is unproven is refused, and no roster moves either way.
  auto refused = d.host->dial_peer(a.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(d.roster_keys(), (std::vector<std::string>{"alpha/d-alpha-peer"}));
  EXPECT_EQ(a.roster_keys(), (std::vector<std::string>{"alpha/a-alpha-peer", "beta/a-beta-peer", "beta/c-beta-peer"}));
}

// A bare QUIC endpoint on its own runtime, for peers that do not follow the exchange.
class BarePeer {
 public:
  // On a failure the endpoint stays empty, so a test checks ep() before using it. With relay and
  // mDNS off and a loopback bind, the peer is reached only through an address handed over
  // directly.
  BarePeer() {
    auto rt = runtime::Runtime::start(2, "bare-peer");
    if (!rt) return;
    rt_ = *rt;
    quic::BindOptions o;
    o.secret_key = proto::NodeKey::generate().seed_bytes();
    o.relay = quic::RelayChoice::disabled();
    o.alpns = {"kiv-core/net/0"};
    o.no_mdns = true;
    o.bind_mode = quic::BindMode::loopback();
    auto ex = rt_->executor();
    auto ep = runtime::block_on<std::expected<quic::Endpoint, quic::EndpointError>>(
        *rt_, 30s, [ex, o](runtime::Abandon) { return quic::bind_endpoint(ex, o); });
    if (ep && *ep) ep_ = **ep;
  }
  // The endpoint is closed and its handle dropped before the runtime stops, since the endpoint
  // works on that runtime.
  ~BarePeer() {
    if (ep_) ep_.close();
    ep_ = {};
    testing_support::stop_settled(rt_);
  }
  // Blocks the calling thread for the task, 60 s at most, so a test that must do something else
  // meanwhile calls it from a thread of its own.
  template <class T>
  std::optional<T> run(std::function<runtime::Task<T>()> f) {
    return testing_support::run_within<T>(*rt_, std::move(f), 60s);
  }
  quic::Endpoint& ep() { return ep_; }

 private:
  std::shared_ptr<runtime::Runtime> rt_;
  quic::Endpoint ep_;
};

TEST_F(MeshHost, AnAcceptorDropsADialerThatNeverProves) {
  auto& b = node("b");
  b.hold("alpha", 1, 3);
  b.start();
  BarePeer peer;
  ASSERT_TRUE(peer.ep());
  // The dialer connects and then says nothing; b gives up on it and closes the connection.
  auto reason = peer.run<std::optional<quic::QuicError>>([&]() -> runtime::Task<std::optional<quic::QuicError>> {
    // The connection itself succeeds, since the proof is exchanged on a stream only after the QUIC
    // handshake. The refusal therefore shows up as a later close and not as a failed connect.
    auto conn = co_await peer.ep().connect(b.addr(), "kiv-core/net/0");
    if (!conn) co_return std::nullopt;
    co_return co_await conn->closed();
  });
  // The outer optional is empty when the run gave no result, the inner one when the connect
  // failed.
  ASSERT_TRUE(reason && *reason);
  // An application close means that b ended the connection itself; a connection that merely went
  // idle would report another kind.
  EXPECT_EQ((*reason)->kind, quic::ErrorKind::ApplicationClose);
  EXPECT_EQ(b.host->conn_count(), 0u);
}

TEST_F(MeshHost, ADialToAPeerThatNeverAnswersTheOfferEndsAtTheOpBound) {
  auto& a = node("a");
  a.hold("alpha", 1, 3);
  a.start();
  // Short enough to keep the test quick, and the source of the "1.5s" in the message expected
  // below.
  a.host->set_op_bound(1500ms);
  BarePeer peer;
  ASSERT_TRUE(peer.ep());
  // The peer accepts, takes the proof stream and then stays silent while holding it.
  auto held = std::make_shared<std::vector<quic::Connection>>();
  // dial_peer blocks this thread until it fails, so the peer has to accept on another one.
  std::thread acceptor([&] {
    peer.run<bool>([&]() -> runtime::Task<bool> {
      auto inc = co_await peer.ep().accept();
      if (!inc) co_return false;
      auto conn = co_await inc->accept();
      if (!conn) co_return false;
      // The connection is kept so that the dial ends by its bound and not because the peer's end
      // went away.
      held->push_back(*conn);
      (void)co_await conn->closed();
      co_return true;
    });
  });
  auto dialed = a.host->dial_peer(*quic::endpoint_addr_from_json(quic::endpoint_addr_to_json(peer.ep().addr())));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message,
            "broker QUIC op exceeded the 1.5s bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
  EXPECT_EQ(a.host->conn_count(), 0u);
  // The thread finishes once the connection is closed, or at the limit of run(). It is joined here
  // because its lambda refers to the peer, which is a local of this test.
  acceptor.join();
}

}  // namespace
}  // namespace kiv::net
