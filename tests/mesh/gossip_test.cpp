/*
 * Checks the gossip and seed-push formats and the rules for what may be sent or taken, without
 * running an exchange. Encoders are compared with hand-built bytes and decoders must refuse a
 * damaged payload as a whole. The filters are separate from the codecs: they take decoded lists, a
 * proven set and the node's own snapshot, so a payload can decode well and still have entries
 * dropped.
 */
#include <gtest/gtest.h>

#include "kiv/mesh/gossip.hpp"
#include "kiv/mesh/gossip_steps.hpp"

#include "pipe_halves.hpp"

namespace kiv::mesh {
namespace {

using testing::be32;
using testing::be64;
using testing::bytes;
using testing::cat;
using testing::filled;
using testing::text_bytes;

// A string on the wire: its 32-bit byte count, then the bytes with no terminator.
std::vector<uint8_t> text(std::string_view s) { return cat({be32(uint32_t(s.size())), text_bytes(s)}); }

// The fixed fields match the literals in the expected bytes below; changing "lab", "m1", "100" or
// 3 here breaks those tests.
store::RosterEntry member(std::string pubkey, std::string subnet, std::optional<json::Value> address = {}) {
  return store::RosterEntry{std::move(pubkey), std::move(subnet), "lab", "m1", std::move(address), "100", 3};
}

TEST(RosterGossip, EncodesMembersAndTombstonesByteForByte) {
  const std::vector<store::RosterEntry> members = {
      member("aa", "alpha"),
      member("bb", "beta", json::Value::parse(R"({"id":"bb","addrs":["127.0.0.1:1"]})")),
  };
  const std::vector<store::Tombstone> tombstones = {{"cc", "alpha", "99"}};
  // The text has "id" before "addrs", so the byte comparison also requires that parsing and
  // writing JSON keep the key order.
  const auto address = std::string(R"({"id":"bb","addrs":["127.0.0.1:1"]})");
  // A missing address is a zero length, as for "aa", and must decode to no value rather than to an
  // empty one.
  const auto wire = cat({be32(2),
                         text("aa"), text("alpha"), text("lab"), text("m1"), be32(0), text("100"), be64(3),
                         text("bb"), text("beta"), text("lab"), text("m1"), text(address), text("100"), be64(3),
                         be32(1), text("cc"), text("alpha"), text("99")});
  EXPECT_EQ(encode_roster_gossip(members, tombstones), wire);
  auto back = decode_roster_gossip(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->members, members);
  EXPECT_FALSE(back->members[0].address);
  EXPECT_EQ(back->tombstones, tombstones);

  // Nothing to send is two zero counts, which still decodes (to two empty lists).
  EXPECT_EQ(encode_roster_gossip({}, {}), cat({be32(0), be32(0)}));
  auto empty = decode_roster_gossip(cat({be32(0), be32(0)}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->members.empty() && empty->tombstones.empty());
}

TEST(RosterGossip, RefusesMalformedPayloadsWhole) {
  // Valid on its own, so a refusal comes from the defect beside it, and a good entry ahead of a
  // bad one must not be returned.
  const auto good_member = cat({text("aa"), text("alpha"), text("lab"), text("m1"), be32(0), text("1"), be64(1)});
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
  };
  // With a member count of 2 and one member present, the next four zero bytes are read as the
  // second member's empty key and the input then runs out. The byte 0xc3 opens a two-byte UTF-8
  // sequence that has no second byte.
  const Case cases[] = {
      {"empty", {}},
      {"no tombstone count", cat({be32(0)})},
      {"a trailing byte", cat({be32(0), be32(0), {0x00}})},
      {"an address that is not JSON",
       cat({be32(2), good_member, text("aa"), text("alpha"), text("lab"), text("m1"), text("{nope"), text("1"),
            be64(1), be32(1), text("cc"), text("alpha"), text("9")})},
      {"a label that is not UTF-8",
       cat({be32(1), text("aa"), text("alpha"), be32(1), bytes({0xc3}), text("m1"), be32(0), text("1"), be64(1),
            be32(0)})},
      {"a member count past the end", cat({be32(2), good_member, be32(0)})},
      {"a short lease epoch", cat({be32(1), text("aa"), text("alpha"), text("lab"), text("m1"), be32(0), text("1"),
                                   bytes({0, 0, 0, 1})})},
      {"a tombstone missing its stamp", cat({be32(0), be32(1), text("cc"), text("alpha")})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_roster_gossip(c.body)) << c.what;

  // Every strict prefix of a good payload is refused.
  const auto full = encode_roster_gossip({member("aa", "alpha", json::Value(7))}, {{"cc", "alpha", "9"}});
  // Stops before full.size(), since the complete payload is valid; n = 0 covers empty input.
  for (size_t n = 0; n < full.size(); ++n)
    EXPECT_FALSE(decode_roster_gossip(std::span(full).first(n))) << "prefix of " << n;
}

TEST(SeedPush, EncodesEntriesByteForByte) {
  // Beta has an empty seed and epoch 0, which the codec must carry unchanged. Seed size and epoch
  // are judged later by accepted_seeds.
  const SeedPush push = {{"alpha", bytes({1, 2, 3}), 6}, {"beta", {}, 0}};
  const auto wire = cat({be32(2), text("alpha"), be32(3), bytes({1, 2, 3}), be64(6), text("beta"), be32(0), be64(0)});
  EXPECT_EQ(encode_seed_push(push), wire);
  EXPECT_EQ(decode_seed_push(wire), push);
  EXPECT_EQ(decode_seed_push(be32(0)), SeedPush{});

  // No bytes is an error, while a zero count just above is a valid empty push.
  EXPECT_FALSE(decode_seed_push({}));
  EXPECT_FALSE(decode_seed_push(cat({wire, {0x00}})));
  EXPECT_FALSE(decode_seed_push(cat({be32(1), be32(1), bytes({0xff}), be32(0), be64(1)})));
  for (size_t n = 0; n < wire.size(); ++n) EXPECT_FALSE(decode_seed_push(std::span(wire).first(n))) << n;
}

TEST(SeedPush, EntriesAreTheCurrentSeedsOfTheSubnetsBehind) {
  SnapshotMap map;
  // The previous seed is there to show that the push carries seed 6 at epoch 6 and not seed 5.
  map["alpha"] = {"alpha", bytes({6}), 6, PreviousSeed{bytes({5}), 5}};
  map["beta"] = {"beta", bytes({9}), 9, std::nullopt};
  // The result follows the order of the names passed in, here beta before alpha.
  EXPECT_EQ(seed_push_entries({"beta", "alpha"}, map), (SeedPush{{"beta", bytes({9}), 9}, {"alpha", bytes({6}), 6}}));
  EXPECT_EQ(seed_push_entries({}, map), SeedPush{});
}

TEST(GossipFilter, KeepsOnlyWhatThePeerProved) {
  // Alpha entries surround a beta one, so the check covers both removal from the middle and the
  // order of what is kept.
  RosterGossip g{{member("aa", "alpha"), member("bb", "beta"), member("cc", "alpha")},
                 {{"dd", "beta", "1"}, {"ee", "alpha", "2"}}};
  auto kept = proven_gossip(g, {"alpha"});
  EXPECT_EQ(kept.members, (std::vector{member("aa", "alpha"), member("cc", "alpha")}));
  EXPECT_EQ(kept.tombstones, (std::vector<store::Tombstone>{{"ee", "alpha", "2"}}));
  EXPECT_EQ(proven_gossip(g, {}), RosterGossip{});
}

TEST(GossipFilter, AcceptsASeedOnlyForAProvenSubnetOneEpochAheadOfRecordSize) {
  const auto seed = [](uint8_t b) { return filled(20, b); };
  SnapshotMap map;
  map["alpha"] = {"alpha", seed(5), 5, std::nullopt};
  map["beta"] = {"beta", seed(7), 7, std::nullopt};
  // Adding one to this epoch wraps to 0, so a plain "own epoch + 1" comparison would match the
  // push at epoch 0 below.
  map["max"] = {"max", seed(1), UINT64_MAX, std::nullopt};
  const SeedPush push = {
      {"alpha", seed(6), 6},          // proven, own epoch + 1, 20 bytes: taken
      {"alpha", {}, 6},               // empty: its mesh key is public
      {"alpha", filled(19, 6), 6},    // shorter than a subnet record's seed
      {"alpha", filled(21, 6), 6},    // longer
      {"alpha", seed(7), 7},          // two ahead
      {"alpha", seed(5), 5},          // the epoch this node holds
      {"alpha", seed(4), 4},          // behind
      {"beta", seed(8), 8},           // one ahead, but beta was not proven
      {"gamma", seed(1), 1},          // not a subnet of this node
      {"max", seed(0), 0},            // epoch wrap
  };
  // Max is in the proven set so that the wrapped epoch is what rules it out, while beta is left
  // out although its push is otherwise good.
  EXPECT_EQ(accepted_seeds(push, {"alpha", "max"}, map), (SeedPush{{"alpha", seed(6), 6}}));
}

}  // namespace
}  // namespace kiv::mesh
