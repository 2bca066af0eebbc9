/*
 * Plays whole seed-proof exchanges between two nodes joined by a pipe and checks what each side
 * concludes and what its callbacks see. A test builds two Nodes from a key, a snapshot of subnet
 * entries and an optional Recorder, then runs them as dialer and acceptor. A side's result names
 * the subnets its peer proved with that side's current seed. The Recorder is the proof context: it
 * answers status questions, serves roster gossip and logs what arrives. Offers come first, then
 * proofs, then gossip and a seed push from a side that has a context.
 */
#include <gtest/gtest.h>

#include "mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using namespace testing;

class Exchange : public PipeTest {
 protected:
  // Each side is built facing the other node, so both know the peer id they expect. The pair keeps
  // argument order: first is the dialer's result, second the acceptor's.
  std::pair<SideResult, SideResult> run(const Node& dialer, const Node& acceptor) {
    return exchange(dialer.side_towards(acceptor), acceptor.side_towards(dialer));
  }
};

// A context whose verdicts are fixed by subnet name. It is handed to one side at a time, which
// shows that a verdict changes that side's result and leaves the peer's alone.
std::shared_ptr<Recorder> statuses(std::map<std::string, PeerStatus> s) {
  auto r = std::make_shared<Recorder>();
  r->statuses = std::move(s);
  return r;
}

TEST_F(Exchange, VerdictsAndResultsOfBothSides) {
  using S = std::vector<MembershipEntry>;
  // No result at all, which differs from ProvenSet{}: the latter accepts the peer as behind, with
  // no current seed proven.
  const SideResult none;
  struct Case {
    const char* what;
    S dialer, acceptor;
    std::shared_ptr<Recorder> dialer_ctx, acceptor_ctx;
    SideResult dialer_result, acceptor_result;
  };
  // entry() takes the name, the seed, the epoch and, optionally, the previous seed. With the
  // acceptor a step behind, the dialer holds seed 6 and previous seed 5 while the acceptor holds
  // 5. The dialer finds a match under its previous seed and gets ProvenSet{}; the acceptor finds
  // one under its current seed and gets alpha.
  const Case cases[] = {
      {"one common seed", S{entry("alpha", 1, 5)}, S{entry("alpha", 1, 5)}, nullptr, nullptr,
       ProvenSet{"alpha"}, ProvenSet{"alpha"}},
      {"only the common subnet is checked", S{entry("alpha", 1, 5), entry("beta", 2, 1)},
       S{entry("beta", 2, 1), entry("gamma", 3, 1)}, nullptr, nullptr, ProvenSet{"beta"}, ProvenSet{"beta"}},
      // The dialer offers beta, alpha, beta; the acceptor answers alpha, beta and both check in that order.
      {"duplicates and order of the dialer's claims", S{entry("beta", 2, 1), entry("alpha", 1, 5), entry("beta", 2, 1)},
       S{entry("beta", 2, 1), entry("alpha", 1, 5)}, nullptr, nullptr, ProvenSet{"alpha", "beta"},
       ProvenSet{"alpha", "beta"}},
      {"a later snapshot entry replaces an earlier one", S{entry("alpha", 9, 1), entry("alpha", 1, 5)},
       S{entry("alpha", 1, 5)}, nullptr, nullptr, ProvenSet{"alpha"}, ProvenSet{"alpha"}},
      {"no common subnet", S{entry("alpha", 1, 5)}, S{entry("beta", 1, 5)}, nullptr, nullptr, none, none},
      {"different seeds", S{entry("alpha", 1, 5)}, S{entry("alpha", 2, 5)}, nullptr, nullptr, none, none},
      {"one of two subnets with different seeds", S{entry("alpha", 1, 5), entry("beta", 2, 1)},
       S{entry("alpha", 1, 5), entry("beta", 3, 1)}, nullptr, nullptr, ProvenSet{"alpha"}, ProvenSet{"alpha"}},
      // The acceptor holds only the dialer's previous seed: behind, so the dialer accepts it with nothing proven.
      {"the acceptor is an epoch behind", S{entry("alpha", 6, 6, 5)}, S{entry("alpha", 5, 5)}, nullptr, nullptr,
       ProvenSet{}, ProvenSet{"alpha"}},
      {"the dialer is an epoch behind", S{entry("alpha", 5, 5)}, S{entry("alpha", 6, 6, 5)}, nullptr, nullptr,
       ProvenSet{"alpha"}, ProvenSet{}},
      // Forked current seeds over one previous seed: each sees the other behind.
      {"a common previous seed only", S{entry("alpha", 6, 6, 5)}, S{entry("alpha", 7, 6, 5)}, nullptr, nullptr,
       ProvenSet{}, ProvenSet{}},
      {"Deny refuses a valid proof", S{entry("alpha", 1, 5)}, S{entry("alpha", 1, 5)}, nullptr,
       statuses({{"alpha", PeerStatus::Deny}}), ProvenSet{"alpha"}, none},
      {"Deny of one subnet keeps the other", S{entry("alpha", 1, 5), entry("beta", 2, 1)},
       S{entry("alpha", 1, 5), entry("beta", 2, 1)}, statuses({{"beta", PeerStatus::Deny}}), nullptr,
       ProvenSet{"alpha"}, ProvenSet{"alpha", "beta"}},
      {"CurrentOnly does not take the previous seed", S{entry("alpha", 6, 6, 5)}, S{entry("alpha", 5, 5)},
       statuses({{"alpha", PeerStatus::CurrentOnly}}), nullptr, none, ProvenSet{"alpha"}},
      {"CurrentOnly takes the current seed", S{entry("alpha", 1, 5)}, S{entry("alpha", 1, 5)},
       statuses({{"alpha", PeerStatus::CurrentOnly}}), nullptr, ProvenSet{"alpha"}, ProvenSet{"alpha"}},
      {"AllowPrevious takes the previous seed", S{entry("alpha", 6, 6, 5)}, S{entry("alpha", 5, 5)},
       statuses({{"alpha", PeerStatus::AllowPrevious}}), nullptr, ProvenSet{}, ProvenSet{"alpha"}},
      {"an empty snapshot", S{}, S{entry("alpha", 1, 5)}, nullptr, nullptr, none, none},
  };
  for (const auto& c : cases) {
    Node d{proto::NodeKey::generate(), c.dialer, c.dialer_ctx};
    Node a{proto::NodeKey::generate(), c.acceptor, c.acceptor_ctx};
    auto [rd, ra] = run(d, a);
    EXPECT_EQ(rd, c.dialer_result) << c.what;
    EXPECT_EQ(ra, c.acceptor_result) << c.what;
  }
}

// The two sides list their subnets in different orders, yet both are asked for alpha before beta,
// the sorted order of the common list. Beta is asked about although its seeds, 2 and 9, do not
// match, so a status call does not mean that a proof succeeded.
TEST_F(Exchange, PeerStatusIsAskedPerCommonSubnetWithThePeersId) {
  Node d{proto::NodeKey::generate(), {entry("beta", 2, 1), entry("alpha", 1, 5)}, std::make_shared<Recorder>()};
  Node a{proto::NodeKey::generate(), {entry("alpha", 1, 5), entry("beta", 9, 1)}, std::make_shared<Recorder>()};
  auto [rd, ra] = run(d, a);
  EXPECT_EQ(rd, ProvenSet{"alpha"});
  using Calls = std::vector<std::pair<std::string, std::string>>;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(d.recorder->status_calls, (Calls{{"alpha", a.key.identity().to_hex()}, {"beta", a.key.identity().to_hex()}}));
  EXPECT_EQ(a.recorder->status_calls, (Calls{{"alpha", d.key.identity().to_hex()}, {"beta", d.key.identity().to_hex()}}));
}

TEST_F(Exchange, RosterGossipCarriesOnlyProvenSubnets) {
  // Both claim alpha and beta; only alpha's seeds agree. Each serves entries of both subnets.
  auto serve = [](const char* who) {
    // Names carry the serving side and the subnet, so "d-tb" is the dialer's tombstone for beta
    // and a stray entry can be traced to its origin.
    return RosterGossip{{member(std::string(who) + "-a", "alpha"), member(std::string(who) + "-b", "beta")},
                        {{std::string(who) + "-ta", "alpha", "1"}, {std::string(who) + "-tb", "beta", "1"}}};
  };
  Node d{proto::NodeKey::generate(), {entry("alpha", 1, 5), entry("beta", 2, 1)}, std::make_shared<Recorder>()};
  Node a{proto::NodeKey::generate(), {entry("alpha", 1, 5), entry("beta", 3, 1)}, std::make_shared<Recorder>()};
  d.recorder->serve = serve("d");
  a.recorder->serve = serve("a");
  auto [rd, ra] = run(d, a);
  EXPECT_EQ(rd, ProvenSet{"alpha"});
  EXPECT_EQ(ra, ProvenSet{"alpha"});
  for (auto* n : {&d, &a}) {
    // The source is asked once, with the proven set, but this Recorder is loaded with beta entries
    // too. Their absence at the other end therefore shows that the exchange filters the gossip
    // itself.
    EXPECT_EQ(n->recorder->source_calls, std::vector<ProvenSet>{{"alpha"}});
    EXPECT_EQ(n->recorder->source_addrs, std::vector<json::Value>{json::Value("own-addr")});
    // Beta's seeds differ and neither side has a previous one, so neither counts as behind and no
    // seed is handed over.
    EXPECT_TRUE(n->recorder->seeds.empty());
  }
  const auto only_alpha = [](const char* who) {
    return std::vector<RosterGossip>{
        {{member(std::string(who) + "-a", "alpha")}, {{std::string(who) + "-ta", "alpha", "1"}}}};
  };
  EXPECT_EQ(d.recorder->received, only_alpha("a"));
  EXPECT_EQ(a.recorder->received, only_alpha("d"));
}

// The sink gets one call with empty lists, not zero calls. Code behind it can thus tell a peer
// with nothing to report from one that sent no gossip.
TEST_F(Exchange, EmptyGossipStillReachesTheSink) {
  Node d{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, std::make_shared<Recorder>()};
  Node a{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, std::make_shared<Recorder>()};
  run(d, a);
  EXPECT_EQ(d.recorder->received, std::vector<RosterGossip>{RosterGossip{}});
  EXPECT_EQ(a.recorder->received, std::vector<RosterGossip>{RosterGossip{}});
}

TEST_F(Exchange, TheSideAheadPushesItsCurrentSeed) {
  struct Case {
    const char* what;
    bool dialer_ahead;
  };
  for (const Case c : {Case{"dialer ahead", true}, Case{"acceptor ahead", false}}) {
    // Beta is equal on both sides, so a subnet that needs no push is present as well and must stay
    // out of the seed calls.
    Node ahead{proto::NodeKey::generate(), {entry("alpha", 6, 6, 5), entry("beta", 2, 1)}, std::make_shared<Recorder>()};
    Node behind{proto::NodeKey::generate(), {entry("alpha", 5, 5), entry("beta", 2, 1)}, std::make_shared<Recorder>()};
    auto [rd, ra] = c.dialer_ahead ? run(ahead, behind) : run(behind, ahead);
    auto r_ahead = c.dialer_ahead ? rd : ra;
    auto r_behind = c.dialer_ahead ? ra : rd;
    // The side ahead sees alpha proven under seed 5, its previous one, so alpha is missing from
    // its set. That gap is what marks the peer as due a push.
    EXPECT_EQ(r_ahead, ProvenSet{"beta"}) << c.what;
    EXPECT_EQ(r_behind, (ProvenSet{"alpha", "beta"})) << c.what;
    // The receiver held epoch 5 and takes seed 6 at epoch 6, exactly one step on.
    EXPECT_EQ(behind.recorder->seeds, (std::vector<SeedCall>{{"alpha", seed_of(6), 6}})) << c.what;
    EXPECT_TRUE(ahead.recorder->seeds.empty()) << c.what;
  }
}

TEST_F(Exchange, ASideWithoutContextSendsNothingAfterTheProofs) {
  for (bool dialer_has_ctx : {true, false}) {
    Node d{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, nullptr};
    Node a{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, nullptr};
    auto& with = dialer_has_ctx ? d : a;
    // Set before run(), which builds both sides from the nodes.
    with.recorder = std::make_shared<Recorder>();
    with.recorder->serve = {{member("x", "alpha")}, {}};
    auto [rd, ra] = run(d, a);
    EXPECT_EQ(rd, ProvenSet{"alpha"});
    EXPECT_EQ(ra, ProvenSet{"alpha"});
    // Even an empty gossip would have left an entry here, so an empty log means that no gossip
    // came from the side without a context. The source was still asked once, and the proofs hold
    // on both sides.
    EXPECT_TRUE(with.recorder->received.empty());
    EXPECT_TRUE(with.recorder->seeds.empty());
    EXPECT_EQ(with.recorder->source_calls.size(), 1u);
  }
}

// Every write costs a hop to the transport and a datagram: a side writes a batch of frames it sends without
// waiting for the peer in one write.
TEST_F(Exchange, EachBatchOfFramesGoesInOneWrite) {
  using W = std::vector<size_t>;
  struct Case {
    const char* what;
    bool contexts;
    // Frames per write, in order: {1, 3, 2} is six frames in three writes.
    W dialer, acceptor;
  };
  const Case cases[] = {
      // Offer; three Proofs; gossip and seed push. The acceptor finds the dialer's push with its gossip.
      {"with proof contexts", true, W{1, 3, 2}, W{1, 3, 2}},
      {"without proof contexts", false, W{1, 3}, W{1, 3}},
  };
  for (const auto& c : cases) {
    // Three common subnets give three Proofs frames, enough to tell one batched write from a write
    // per subnet. Epochs match and nothing is served, so the last two frames carry empty lists and
    // are sent all the same.
    const std::vector<MembershipEntry> held = {entry("alpha", 1, 5), entry("beta", 2, 1), entry("gamma", 3, 1)};
    Node d{proto::NodeKey::generate(), held, c.contexts ? std::make_shared<Recorder>() : nullptr};
    Node a{proto::NodeKey::generate(), held, c.contexts ? std::make_shared<Recorder>() : nullptr};
    // The pipe is made here instead of through run() because its two ends are needed afterwards
    // for their write logs.
    auto [dh, ah] = pipe();
    auto [rd, ra] = exchange_on(dh, ah, d.side_towards(a), a.side_towards(d));
    EXPECT_EQ(rd, (ProvenSet{"alpha", "beta", "gamma"})) << c.what;
    EXPECT_EQ(ra, (ProvenSet{"alpha", "beta", "gamma"})) << c.what;
    EXPECT_EQ(frames_per_write(dh->writes()), c.dialer) << c.what;
    EXPECT_EQ(frames_per_write(ah->writes()), c.acceptor) << c.what;
  }
}

// Whatever the peer's writes hold, a whole frame, several or a part, each side reads the frames it expects.
TEST_F(Exchange, FramesCutAtOddPlacesAreReadRight) {
  struct Case {
    const char* what;
    // Piece sizes for the pipe. A frame starts with a four-byte length, so a cut at 3 falls inside
    // the length and a cut at 5 leaves one body byte behind it.
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {"as written, frames coalesced", {}},
      {"one byte at a time", {1}},
      {"inside a length, then inside bodies", {3, 7, 2, 11}},
      {"a length and the start of its body, then long pieces", {5, 90}},
  };
  for (const auto& c : cases) {
    // The dialer is one epoch ahead so that the seed push, the last frame, has content to check
    // along with the offers, proofs and gossip.
    Node d{proto::NodeKey::generate(), {entry("alpha", 6, 6, 5), entry("beta", 2, 1)}, std::make_shared<Recorder>()};
    Node a{proto::NodeKey::generate(), {entry("alpha", 5, 5), entry("beta", 2, 1)}, std::make_shared<Recorder>()};
    // Entries are in beta, the subnet both sides prove, so the filter keeps them. The two payloads
    // differ in shape, which would expose a mix-up between directions.
    d.recorder->serve = {{member("d-b", "beta")}, {{"d-t", "beta", "1"}}};
    a.recorder->serve = {{member("a-b", "beta")}, {}};
    auto [dh, ah] = pipe(c.cuts);
    auto [rd, ra] = exchange_on(dh, ah, d.side_towards(a), a.side_towards(d));
    EXPECT_EQ(rd, ProvenSet{"beta"}) << c.what;
    EXPECT_EQ(ra, (ProvenSet{"alpha", "beta"})) << c.what;
    EXPECT_EQ(d.recorder->received, (std::vector<RosterGossip>{{{member("a-b", "beta")}, {}}})) << c.what;
    EXPECT_EQ(a.recorder->received, (std::vector<RosterGossip>{{{member("d-b", "beta")}, {{"d-t", "beta", "1"}}}}))
        << c.what;
    EXPECT_EQ(a.recorder->seeds, (std::vector<SeedCall>{{"alpha", seed_of(6), 6}})) << c.what;
    EXPECT_TRUE(d.recorder->seeds.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kiv::mesh
