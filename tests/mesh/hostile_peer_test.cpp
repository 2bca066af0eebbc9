// A real side against a peer that writes what it likes: every fault is no result, never a crash or a hang,
// and nothing of an unproven subnet reaches the callbacks.
#include <gtest/gtest.h>

#include "mesh_fixture.hpp"

namespace kiv::mesh {
namespace {

using namespace testing;

std::vector<uint8_t> frame(const std::vector<uint8_t>& body) { return cat({be32(uint32_t(body.size())), body}); }
std::vector<uint8_t> msg(const SeedProofMsg& m) { return frame(encode_seed_proof_msg(m)); }

class HostilePeer : public PipeTest {
 protected:
  // Runs `side` against a peer that writes `script` and then ends its stream.
  SideResult against_script(ExchangeSide side, ProofRole role, std::vector<uint8_t> script) {
    auto [mine, peer] = pipe();
    auto fr = start<SideResult>([mine, side, role]() {
      return role == ProofRole::Dialer ? seed_proof_dialer(*mine, *mine, side) : seed_proof_acceptor(*mine, *mine, side);
    });
    auto fp = start<bool>([peer, script]() -> Task<bool> {
      bool ok = co_await peer->write_all(script);
      co_await peer->finish();
      co_return ok;
    });
    auto r = await(fr);
    mine->drop();
    await(fp);
    return r;
  }

  Node me{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, std::make_shared<Recorder>()};
  Node them{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, nullptr};
};

TEST_F(HostilePeer, FramesAreReadWithinOneToTheLimit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<size_t> body_len;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"a short length", bytes({0, 0}), std::nullopt},
      {"length 0", be32(0), std::nullopt},
      {"length 1", cat({be32(1), {7}}), 1},
      {"length 65536", cat({be32(65536), filled(65536, 1)}), 65536},
      {"length 65537", cat({be32(65537), filled(65537, 1)}), std::nullopt},
      {"a body cut short", cat({be32(10), filled(9, 1)}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto [reader, writer] = pipe();
    auto fw = start<bool>([writer, bytes = c.bytes]() -> Task<bool> {
      bool ok = co_await writer->write_all(bytes);
      co_await writer->finish();
      co_return ok;
    });
    auto fr = start<std::optional<std::vector<uint8_t>>>([reader]() { return read_proof_frame(*reader); });
    auto body = await(fr);
    reader->drop();  // a writer past the limit waits for room until the reading end goes
    await(fw);
    EXPECT_EQ(body ? std::optional(body->size()) : std::nullopt, c.body_len) << c.what;
  }
}

// Each read of the transport is a hop to it: the frames that are there already come from one read, and a
// frame longer than what one read takes still arrives whole, in order.
TEST_F(HostilePeer, FramesThatArrivedTogetherComeFromOneRead) {
  struct Case {
    const char* what;
    std::vector<size_t> body_lens;
    std::optional<size_t> reads;  // of the pipe, for all the frames; nullopt: not counted
  };
  const Case cases[] = {
      {"one frame", {40}, 1},
      {"three short frames", {1, 40, 300}, 1},
      {"a long frame between short ones", {10, 30000, 10}, std::nullopt},
      {"a body of the frame limit", {65530}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<uint8_t> wire;
    for (size_t i = 0; i < c.body_lens.size(); ++i) {
      bodies.push_back(filled(c.body_lens[i], uint8_t(i + 1)));
      wire = cat({wire, frame(bodies.back())});
    }
    auto [reader, writer] = pipe();
    auto fw = start<bool>([writer, wire]() -> Task<bool> { co_return co_await writer->write_all(wire); });
    EXPECT_TRUE(await(fw)) << c.what;  // everything is in the pipe before the first read
    const size_t n = bodies.size();
    auto fr = start<std::vector<std::vector<uint8_t>>>([reader, n]() -> Task<std::vector<std::vector<uint8_t>>> {
      std::vector<std::vector<uint8_t>> got;
      for (size_t i = 0; i < n; ++i) {
        auto body = co_await read_proof_frame(*reader);
        if (!body) break;
        got.push_back(std::move(*body));
      }
      co_return got;
    });
    EXPECT_EQ(await(fr), bodies) << c.what;
    if (c.reads) {
      EXPECT_EQ(reader->reads(), *c.reads) << c.what;
    }
  }
}

TEST_F(HostilePeer, AnAcceptorRefusesEveryBadDialerStream) {
  const Offer offer{{}, {"alpha"}};
  const auto bad_entry = ProofEntry{5, {}};
  struct Case {
    const char* what;
    std::vector<uint8_t> script;
  };
  const Case cases[] = {
      {"nothing at all", {}},
      {"a frame of length 0", be32(0)},
      {"a frame of length 65537", cat({be32(65537), filled(100, 0)})},
      {"a truncated frame", cat({be32(40), {0x02}, filled(10, 0)})},
      {"Bytes0 where the Offer belongs", msg(Bytes0{})},
      {"Bytes1 where the Offer belongs", msg(Bytes1{})},
      {"Proofs where the Offer belongs", msg(Proofs{})},
      {"an Offer with a trailing byte", frame(cat({encode_seed_proof_msg(offer), {0}}))},
      {"an unknown tag", frame(bytes({9, 1, 2}))},
      {"stops after the Offer", msg(offer)},
      {"a second Offer instead of Proofs", cat({msg(offer), msg(offer)})},
      {"Proofs with three entries",
       cat({msg(offer), frame(cat({{0x03}, be32(3), be64(5), filled(32, 0), be64(5), filled(32, 0), be64(5),
                                   filled(32, 0)}))})},
      {"a proof that does not verify", cat({msg(offer), msg(Proofs{{bad_entry}})})},
      {"no proof entries", cat({msg(offer), msg(Proofs{})})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(against_script(me.side_towards(them), ProofRole::Acceptor, c.script), std::nullopt) << c.what;
  }
  EXPECT_TRUE(me.recorder->received.empty());
  EXPECT_TRUE(me.recorder->seeds.empty());
}

TEST_F(HostilePeer, ADialerRefusesEveryBadAcceptorStream) {
  const Offer alpha{{}, {"alpha"}};
  struct Case {
    const char* what;
    std::vector<uint8_t> script;
  };
  const Case cases[] = {
      {"nothing at all", {}},
      {"a frame of length 0", be32(0)},
      {"a frame of length 65537", cat({be32(65537), filled(100, 0)})},
      {"Bytes1 where the Offer belongs", msg(Bytes1{})},
      {"an Offer without subnets", msg(Offer{})},
      {"an Offer naming a subnet the dialer does not claim", msg(Offer{{}, {"alpha", "zeta"}})},
      {"stops after the Offer", msg(alpha)},
      {"an Offer instead of Proofs", cat({msg(alpha), msg(alpha)})},
      {"Proofs with three entries", cat({msg(alpha), frame(cat({{0x03}, be32(3), filled(120, 0)}))})},
      {"a proof that does not verify", cat({msg(alpha), msg(Proofs{{ProofEntry{5, {}}}})})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(against_script(me.side_towards(them), ProofRole::Dialer, c.script), std::nullopt) << c.what;
  }
  EXPECT_TRUE(me.recorder->received.empty());
  EXPECT_TRUE(me.recorder->seeds.empty());
}

// Outside the coroutines, for the same reason (and GCC 12 cannot hold a braced list's array in one either:
// the lists below are built before the coroutines start).
Offer offer_of(const Nonce& nonce, std::vector<std::string> subnets) { return Offer{nonce, std::move(subnets)}; }

// A scripted peer that follows the protocol with keys of its own choosing.
struct Scripted {
  // Not an aggregate: GCC 12 cannot aggregate-initialise an array member inside a coroutine.
  explicit Scripted(Halves h) : io(std::move(h)), nonce(new_nonce()) {}
  Halves io;
  Nonce nonce;

  Task<std::optional<Offer>> read_offer() {
    auto body = co_await read_proof_frame(*io);
    if (!body) co_return std::nullopt;
    auto m = decode_seed_proof_msg(*body);
    if (!m || !std::holds_alternative<Offer>(*m)) co_return std::nullopt;
    co_return std::get<Offer>(*m);
  }
  // Takes the message by value: GCC 12 destroys temporaries inside a co_await expression twice.
  Task<bool> send(SeedProofMsg m) {
    const std::vector<uint8_t> body = encode_seed_proof_msg(m);
    co_return co_await write_proof_frame(*io, body);
  }
  Task<void> skip_frames(size_t n) {
    for (size_t i = 0; i < n; ++i) (void)co_await read_proof_frame(*io);
  }
};

TEST_F(HostilePeer, AnAcceptorProvingWithTheDialersRoleTextProvesNothing) {
  auto [mine, peer] = pipe();
  Node acc{proto::NodeKey::generate(), {entry("alpha", 1, 5)}, nullptr};
  auto fr = start<SideResult>([mine, side = me.side_towards(acc)]() { return seed_proof_dialer(*mine, *mine, side); });
  const std::vector<std::string> alpha = {"alpha"};
  auto fp = start<bool>([peer, alpha, view = std::make_shared<ExchangeSide>(acc.side_towards(me))]() -> Task<bool> {
    const ExchangeSide& side = *view;
    Scripted s{peer};
    auto offer = co_await s.read_offer();
    if (!offer) co_return false;
    SeedProofMsg reply = offer_of(s.nonce, alpha);
    co_await s.send(std::move(reply));
    auto checks = build_subnet_checks(alpha, snapshot_map(side.snapshot), side.peer_id, side.own_id,
                                      offer->nonce, s.nonce);
    co_await s.skip_frames(1);
    SeedProofMsg proofs = Proofs{own_proofs(checks->front(), ProofRole::Dialer)};
    co_await s.send(std::move(proofs));
    co_await peer->finish();
    co_return true;
  });
  EXPECT_EQ(await(fr), std::nullopt);
  EXPECT_TRUE(await(fp));
}

TEST_F(HostilePeer, TheOffersListEveryClaimAndTheCommonListIsSortedAndUnique) {
  // What a dialer offers.
  {
    auto [mine, peer] = pipe();
    Node d{proto::NodeKey::generate(), {entry("beta", 2, 1), entry("alpha", 1, 5), entry("beta", 2, 1)}, nullptr};
    auto fr = start<SideResult>([mine, side = d.side_towards(them)]() { return seed_proof_dialer(*mine, *mine, side); });
    auto fp = start<std::vector<std::string>>([peer]() -> Task<std::vector<std::string>> {
      Scripted s{peer};
      auto offer = co_await s.read_offer();
      co_await peer->finish();
      co_return offer ? offer->subnets : std::vector<std::string>{};
    });
    EXPECT_EQ(await(fp), (std::vector<std::string>{"beta", "alpha", "beta"}));
    EXPECT_EQ(await(fr), std::nullopt);
  }
  // What an acceptor answers.
  {
    auto [mine, peer] = pipe();
    Node a{proto::NodeKey::generate(), {entry("gamma", 3, 1), entry("beta", 2, 1), entry("alpha", 1, 5)}, nullptr};
    auto fr = start<SideResult>([mine, side = a.side_towards(them)]() { return seed_proof_acceptor(*mine, *mine, side); });
    const std::vector<std::string> claims = {"beta", "zeta", "alpha", "beta", "alpha"};
    const std::vector<std::string> no_reply = {"no reply"};
    auto fp = start<std::vector<std::string>>([peer, claims, no_reply]() -> Task<std::vector<std::string>> {
      Scripted s{peer};
      SeedProofMsg offer = offer_of(s.nonce, claims);
      co_await s.send(std::move(offer));
      auto reply = co_await s.read_offer();
      co_await peer->finish();
      co_return reply ? reply->subnets : no_reply;
    });
    EXPECT_EQ(await(fp), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(await(fr), std::nullopt);
  }
}

TEST_F(HostilePeer, NothingOfAnUnprovenSubnetCrossesEitherWay) {
  // The peer holds beta's seed and claims alpha with a wrong one; then it gossips and pushes seeds for both,
  // among them an empty seed for beta at the right epoch (its mesh key would be public).
  me.snapshot = {entry("alpha", 1, 5), entry("beta", 2, 1)};
  me.recorder->serve = {{member("m-a", "alpha"), member("m-b", "beta")}, {{"t-a", "alpha", "1"}, {"t-b", "beta", "1"}}};
  Node liar{proto::NodeKey::generate(), {entry("alpha", 9, 5), entry("beta", 2, 1)}, nullptr};
  auto [mine, peer] = pipe();
  auto fr = start<SideResult>([mine, side = me.side_towards(liar)]() { return seed_proof_acceptor(*mine, *mine, side); });
  auto view = std::make_shared<ExchangeSide>(liar.side_towards(me));
  const std::vector<std::string> claims = {"alpha", "beta"};
  const auto gossip = encode_roster_gossip({member("x-a", "alpha"), member("x-b", "beta")},
                                           {{"y-a", "alpha", "1"}, {"y-b", "beta", "1"}});
  const auto push = encode_seed_push(
      {{"alpha", seed_of(7), 6}, {"beta", {}, 2}, {"beta", seed_of(8), 2}, {"beta", seed_of(9), 3}, {"gamma", seed_of(1), 1}});
  auto fp = start<std::optional<RosterGossip>>([peer, view, claims, gossip, push]() -> Task<std::optional<RosterGossip>> {
    const ExchangeSide& side = *view;
    Scripted s{peer};
    SeedProofMsg offer = offer_of(s.nonce, claims);
    co_await s.send(std::move(offer));
    auto reply = co_await s.read_offer();
    if (!reply) co_return std::nullopt;
    auto checks = build_subnet_checks(reply->subnets, snapshot_map(side.snapshot), side.own_id, side.peer_id, s.nonce,
                                      reply->nonce);
    for (const auto& check : *checks) {
      SeedProofMsg proofs = Proofs{own_proofs(check, ProofRole::Dialer)};
      co_await s.send(std::move(proofs));
    }
    co_await s.skip_frames(checks->size());
    co_await write_proof_frame(*peer, gossip);
    auto theirs = co_await read_proof_frame(*peer);
    co_await write_proof_frame(*peer, push);
    co_await s.skip_frames(1);
    co_await peer->finish();
    if (!theirs) co_return std::nullopt;
    co_return decode_roster_gossip(*theirs);
  });
  EXPECT_EQ(await(fr), ProvenSet{"beta"});
  // The peer waits for the gossip before it pushes: each step is answered on its own (Offer, two Proofs,
  // gossip, push).
  EXPECT_EQ(frames_per_write(mine->writes()), (std::vector<size_t>{1, 2, 1, 1}));
  auto sent = await(fp);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (RosterGossip{{member("m-b", "beta")}, {{"t-b", "beta", "1"}}}));
  EXPECT_EQ(me.recorder->source_calls, std::vector<ProvenSet>{{"beta"}});
  EXPECT_EQ(me.recorder->received, (std::vector<RosterGossip>{{{member("x-b", "beta")}, {{"y-b", "beta", "1"}}}}));
  EXPECT_EQ(me.recorder->seeds, (std::vector<SeedCall>{{"beta", seed_of(8), 2}}));
}

}  // namespace
}  // namespace kiv::mesh
