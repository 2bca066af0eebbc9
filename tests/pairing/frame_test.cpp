/*
 * Checks the pairing wire format from both directions: builders against bytes written out by hand,
 * the decoder against good, lenient and malformed bodies, and the stream functions over an
 * in-memory link. The builders return a body that starts with its tag byte, and the four-byte
 * length in front of it belongs to the stream layer. So the decoder tests work on plain vectors,
 * while the PairingFrameIo tests need a runtime and two link ends. Error texts are compared
 * exactly, which makes them part of what these tests hold fixed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/pairing/frame.hpp"
#include "kiv/pairing/frame_io.hpp"
#include "kiv/pairing/testing/memory_link.hpp"
#include "pairing_fixture.hpp"

namespace kiv::pairing {
namespace {

using testing::concat;
using testing::memory_pairing_link;
using testing::hex_bytes;
using testing::text_field;

// Given to both ends where identities play no part, and used as the valid key beside an invalid
// one in the test of the remote identity.
const std::array<uint8_t, 32> kKeyA = [] {
  std::array<uint8_t, 32> k{};
  k[0] = 0x58;
  for (size_t i = 1; i < 32; ++i) k[i] = 0x66;  // the base point: a valid key
  return k;
}();

// Big-endian, most significant byte first: 65537 becomes 00 01 00 01. Expected bytes are put
// together here without the frame code, so a mistake in its integer encoding cannot cancel itself
// out.
std::vector<uint8_t> u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// High half first, so the whole is big-endian too; the second cast drops the upper 32 bits on
// purpose.
std::vector<uint8_t> u64(uint64_t v) {
  auto hi = u32(static_cast<uint32_t>(v >> 32));
  auto lo = u32(static_cast<uint32_t>(v));
  return concat({hi, lo});
}
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// Leaves the subnet unset, because a member on the wire does not carry one; a decoded entry could
// not equal this one otherwise. The label, machine id and last_seen are the values that the
// decoding tests write out as raw fields.
store::RosterEntry member(std::string pubkey, std::optional<json::Value> address, uint64_t lease) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(pubkey);
  e.label = "box";
  e.machine_id = "m1";
  e.address = std::move(address);
  e.last_seen = "1700000000";
  e.lease_epoch = lease;
  return e;
}

// One member (given by its fields on the wire) and no tombstones, after a Seed's seed and epoch.
std::vector<uint8_t> seed_with_member(std::vector<uint8_t> pubkey, std::vector<uint8_t> label,
                                      std::vector<uint8_t> machine_id, std::vector<uint8_t> address,
                                      std::vector<uint8_t> last_seen) {
  // Each argument must already hold its own length prefix, which lets a caller pass a field with
  // broken content. The fixed parts are a seed of 0xaa bytes, epoch 3, one member with lease epoch
  // 1 and a tombstone count of zero, and the expected frames must use the same values.
  return concat({{7}, repeat(0xaa, 20), u64(3), u32(1), pubkey, label, machine_id, address, last_seen, u64(1), u32(0)});
}

// Pins the exact encoding. A round trip alone would still pass if builder and decoder changed
// together, and two ends built from different code would then no longer understand each other.
TEST(PairingFrame, GoldenBytes) {
  // The length counts the body only: 1 for the tag, 4 + 3 for the subnet, 8 for the step, which
  // makes 16. Without an intro nothing follows the step, not even a marker.
  EXPECT_EQ(concat({u32(16), hello_frame("lab", 0x038367a8, std::nullopt)}),
            hex_bytes("00 00 00 10 01 00 00 00 03 6c 61 62 00 00 00 00 03 83 67 a8"));
  // Tag, one byte of reason and eight bytes of value make 10; the value 30 is the final 1e.
  EXPECT_EQ(concat({u32(10), abort_frame(AbortReason::RateLimited, 30)}),
            hex_bytes("00 00 00 0a 00 02 00 00 00 00 00 00 00 1e"));
  EXPECT_EQ(concat({u32(2), done_frame(true)}), hex_bytes("00 00 00 02 06 01"));
  EXPECT_EQ(done_frame(false), hex_bytes("06 00"));
  EXPECT_EQ(announce_frame(0x0102030405060708), hex_bytes("02 01 02 03 04 05 06 07 08"));
  // The intro is simply two more length-prefixed fields after the step, so its presence can be
  // told only from whether bytes remain.
  EXPECT_EQ(hello_frame("lab", 1, Intro{"pc", "id"}),
            hex_bytes("01 00000003 6c6162 0000000000000001 00000002 7063 00000002 6964"));
  // A confirmation tag has a fixed size of 32 bytes and goes without a length, unlike the SPAKE2
  // messages, which are prefixed with theirs.
  Tag tag;
  tag.fill(0x5a);
  EXPECT_EQ(confirm_frame(tag), concat({{5}, repeat(0x5a, 32)}));
  EXPECT_EQ(spake1_frame(hex_bytes("41 42")), hex_bytes("03 00000002 4142"));
  EXPECT_EQ(spake2_frame(hex_bytes("42"), tag), concat({hex_bytes("04 00000001 42"), repeat(0x5a, 32)}));
  store::Seed seed;
  seed.fill(0xaa);
  // An empty roster is still written as two zero counts, which gives 1 + 20 + 8 + 4 + 4 = 37
  // bytes.
  EXPECT_EQ(seed_frame(seed, 3, {}, {}), concat({{7}, repeat(0xaa, 20), u64(3), u32(0), u32(0)}));
  // The tombstone's subnet does not appear in the expected bytes: only key and stamp travel, and
  // the receiver fills in the subnet. A member without an address is sent with an address field of
  // length zero.
  store::Tombstone t{"dead", "ignored", "99"};
  EXPECT_EQ(seed_frame(seed, 3, std::vector{member("ab", std::nullopt, 4)}, std::vector{t}),
            concat({{7}, repeat(0xaa, 20), u64(3), u32(1), text_field("ab"), text_field("box"), text_field("m1"),
                    u32(0), text_field("1700000000"), u64(4), u32(1), text_field("dead"), text_field("99")}));
}

// The values are chosen to survive the trip: the member and the tombstone have no subnet, since
// the wire would lose it.
TEST(PairingFrame, EveryKindRoundTrips) {
  Tag tag;
  // Different bytes at each position, so a tag that was shifted or reversed would not compare
  // equal.
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<uint8_t>(i);
  store::Seed seed;
  seed.fill(0x11);
  json::Value addr = json::Value::parse(R"({"id":"ab","addrs":["127.0.0.1:1"]})");
  auto m = member("ab", addr, 4);
  store::Tombstone t{"dead", "", "99"};
  struct Case {
    std::vector<uint8_t> body;
    PairingFrame want;
  };
  // An Abort decodes to its raw reason number, here 4, and not to the enum, so a reason this side
  // does not know still decodes. An intro of two empty strings must come back as present but
  // empty, not as absent.
  const Case cases[] = {
      {abort_frame(AbortReason::UnknownSubnet, 0), AbortFrame{4, 0}},
      {hello_frame("lab", 9, std::nullopt), HelloFrame{"lab", 9, std::nullopt}},
      {hello_frame("", 9, Intro{"", ""}), HelloFrame{"", 9, Intro{"", ""}}},
      {announce_frame(77), AnnounceFrame{77}},
      {spake1_frame(hex_bytes("41 01 02")), Spake1Frame{hex_bytes("41 01 02")}},
      {spake2_frame({}, tag), Spake2Frame{{}, tag}},
      {confirm_frame(tag), ConfirmFrame{tag}},
      {done_frame(true), DoneFrame{true}},
      {seed_frame(seed, 5, std::vector{m}, std::vector{t}), SeedFrame{seed, 5, RosterPayload{{m}, {t}}}},
  };
  for (const Case& c : cases) {
    auto got = decode_pairing_frame(c.body);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want) << frame_kind_name(c.want);
  }
}

// Inputs the builders would not produce but the decoder must accept. Trailing bytes after a
// complete Hello, Abort or Seed are skipped, which leaves room for later fields.
TEST(PairingFrame, LenientDecodes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    PairingFrame want;
  };
  store::Seed seed;
  seed.fill(0xaa);
  auto no_addr = member("ab", std::nullopt, 1);
  // The optional parts are decided by the bytes left: a Hello that stops right after its step has
  // no intro, and a Seed of 1 + 20 + 8 = 29 bytes has an empty roster. The last row is a body of
  // 65541 bytes, more than a stream frame may hold, because the decoder limits the single field
  // and leaves the size of the whole to the reader.
  const Case cases[] = {
      {"Done byte 2 is true", hex_bytes("06 02"), DoneFrame{true}},
      {"Done byte 0 is false", hex_bytes("06 00"), DoneFrame{false}},
      {"Hello ending after its step has no intro", concat({{1}, text_field("lab"), u64(2)}),
       HelloFrame{"lab", 2, std::nullopt}},
      {"bytes after a Hello's intro are ignored",
       concat({{1}, text_field("lab"), u64(2), text_field("pc"), text_field("id"), {1, 2, 3}}),
       HelloFrame{"lab", 2, Intro{"pc", "id"}}},
      {"bytes after an Abort are ignored", concat({{0}, {3}, u64(0), {9, 9}}), AbortFrame{3, 0}},
      {"Seed of 29 bytes has an empty roster", concat({{7}, repeat(0xaa, 20), u64(3)}), SeedFrame{seed, 3, {}}},
      {"bytes after a Seed's roster are ignored", concat({{7}, repeat(0xaa, 20), u64(3), u32(0), u32(0), {1}}),
       SeedFrame{seed, 3, {}}},
      {"an empty address field is no address",
       seed_with_member(text_field("ab"), text_field("box"), text_field("m1"), u32(0), text_field("1700000000")),
       SeedFrame{seed, 3, RosterPayload{{no_addr}, {}}}},
      {"any JSON value is an address",
       seed_with_member(text_field("ab"), text_field("box"), text_field("m1"), text_field("[1,\"x\"]"),
                        text_field("1700000000")),
       SeedFrame{seed, 3, RosterPayload{{member("ab", json::Value::parse(R"([1,"x"])"), 1)}, {}}}},
      {"a field of exactly 65536 bytes", concat({{3}, u32(65536), repeat(0x41, 65536)}),
       Spake1Frame{repeat(0x41, 65536)}},
  };
  for (const Case& c : cases) {
    auto got = decode_pairing_frame(c.body);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Once an optional part has begun it must be complete: no byte after a Hello's step is fine, two
// stray bytes are an error.
TEST(PairingFrame, MalformedBodiesAreProtocolErrors) {
  // Neither byte can occur in valid UTF-8, so this fails in whichever text field it is placed.
  const std::vector<uint8_t> bad = {0xff, 0xfe};
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* error;
  };
  // The range of a field length is checked before the bytes left are: 2^32-1 over an empty rest is
  // out of range, while 65536, the largest length allowed, over ten bytes is truncated. A roster
  // count has no range error of its own; even 2^32-1 members must end as an ordinary truncation
  // when the bytes run out.
  const Case cases[] = {
      {"empty body", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 255", {255, 0, 0}, "unknown frame tag 255"},
      {"short Abort", {0, 2, 0, 0, 0, 0, 0, 0, 0}, "frame truncated"},
      {"Announce without epoch", {2, 0, 0, 0}, "frame truncated"},
      {"Hello without its step", concat({{1}, text_field("lab"), {0, 0, 0}}), "frame truncated"},
      {"Hello subnet length past the body", concat({{1}, u32(100), {'l', 'a', 'b'}}), "frame truncated"},
      {"Hello with a label but no machine_id", concat({{1}, text_field("lab"), u64(1), text_field("pc")}),
       "frame truncated"},
      {"Hello with two stray bytes as intro", concat({{1}, text_field("lab"), u64(1), {0, 0}}), "frame truncated"},
      {"Hello subnet not UTF-8", concat({{1}, u32(2), bad, u64(1)}), "subnet name not utf-8"},
      {"Hello label not UTF-8", concat({{1}, text_field("lab"), u64(1), u32(2), bad, text_field("id")}),
       "intro label not utf-8"},
      {"Hello machine id not UTF-8", concat({{1}, text_field("lab"), u64(1), text_field("pc"), u32(2), bad}),
       "intro machine id not utf-8"},
      {"field length 65537", concat({{3}, u32(65537), repeat(0, 65537)}), "field length out of range"},
      {"field length 2^32-1", concat({{3}, u32(0xffffffff)}), "field length out of range"},
      {"field length 65536 over a short body", concat({{3}, u32(65536), repeat(0, 10)}), "frame truncated"},
      {"Spake1 without its length", {3, 0, 0}, "frame truncated"},
      {"Spake2 with a 31-byte tag", concat({{4}, text_field("B"), repeat(1, 31)}), "frame truncated"},
      {"Confirm with a 31-byte tag", concat({{5}, repeat(1, 31)}), "frame truncated"},
      {"Done without its byte", {6}, "frame truncated"},
      {"Seed of 28 bytes", concat({{7}, repeat(0xaa, 20), repeat(0, 7)}), "frame truncated"},
      {"Seed roster with a member count and nothing else", concat({{7}, repeat(0xaa, 20), u64(3), u32(1)}),
       "frame truncated"},
      {"Seed roster declaring 2^32-1 members", concat({{7}, repeat(0xaa, 20), u64(3), u32(0xffffffff), u32(0)}),
       "frame truncated"},
      {"Seed roster without the tombstone count", concat({{7}, repeat(0xaa, 20), u64(3), u32(0)}),
       "frame truncated"},
      {"Seed roster declaring a tombstone it lacks", concat({{7}, repeat(0xaa, 20), u64(3), u32(0), u32(1)}),
       "frame truncated"},
      {"address not JSON",
       seed_with_member(text_field("ab"), text_field("box"), text_field("m1"), text_field("{"), text_field("1")),
       "roster address not json"},
      {"roster pubkey", seed_with_member(concat({u32(2), bad}), text_field("b"), text_field("m"), u32(0), text_field("1")),
       "roster pubkey not utf-8"},
      {"roster label", seed_with_member(text_field("a"), concat({u32(2), bad}), text_field("m"), u32(0), text_field("1")),
       "roster label not utf-8"},
      {"roster machine_id",
       seed_with_member(text_field("a"), text_field("b"), concat({u32(2), bad}), u32(0), text_field("1")),
       "roster machine_id not utf-8"},
      {"roster last_seen",
       seed_with_member(text_field("a"), text_field("b"), text_field("m"), u32(0), concat({u32(2), bad})),
       "roster last_seen not utf-8"},
      {"tombstone pubkey",
       concat({{7}, repeat(0xaa, 20), u64(3), u32(0), u32(1), u32(2), bad, text_field("1")}),
       "tombstone pubkey not utf-8"},
      {"tombstone stamp",
       concat({{7}, repeat(0xaa, 20), u64(3), u32(0), u32(1), text_field("a"), u32(2), bad}),
       "tombstone stamp not utf-8"},
  };
  for (const Case& c : cases) {
    auto got = decode_pairing_frame(c.body);
    ASSERT_FALSE(got.has_value()) << c.what;
    // Compares the whole error, its kind as well as its text.
    EXPECT_EQ(got.error(), PairingError::protocol(c.error)) << c.what << ": " << got.error().to_string();
  }
}

// Turns the reason and value of an Abort into the error the receiving side reports. Numbers
// outside 1 to 6 become protocol errors that name the number.
TEST(PairingFrame, AbortReasonsAndErrorTexts) {
  struct Case {
    uint8_t reason;
    uint64_t value;
    const char* display;
  };
  // The value matters for reason 2 alone, where 30 becomes the wait in seconds. Reason 4 takes the
  // subnet name from the caller, since an Abort does not carry it.
  const Case cases[] = {
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 30, "pairing refused: pairing rate-limited \u2014 retry in 30s"},
      {3, 0, "pairing rejected: TOTP step outside the \u00b11 window"},
      {4, 0, "pairing rejected: unknown subnet asked-for"},
      {5, 0, "key confirmation failed \u2014 pairing aborted"},
      {6, 0, "key confirmation failed \u2014 pairing aborted"},
      {7, 0, "pairing wire protocol error: unknown abort reason 7"},
      {255, 9, "pairing wire protocol error: unknown abort reason 255"},
  };
  for (const Case& c : cases) {
    // The cast matters: a uint8_t would be streamed as a character instead of a number.
    EXPECT_EQ(abort_reason_error(c.reason, c.value, "asked-for").to_string(), c.display) << int(c.reason);
  }
  // A refusal read from the wire equals the one made from the limiter's own decision, so both ends
  // report the same error.
  EXPECT_EQ(abort_reason_error(2, 30, "x"), PairingError::refused(RateDecision::rate_limited(30)));
  // Which side failed the confirmation is visible in the frame but not in the error.
  EXPECT_EQ(abort_reason_error(5, 0, "x"), abort_reason_error(6, 0, "x"));
  EXPECT_EQ(unexpected_frame_error("Seed", AbortFrame{}).to_string(),
            "pairing wire protocol error: expected Seed, got Abort");
  EXPECT_EQ(PairingError::io("read len: x").to_string(), "pairing wire io: read len: x");
  EXPECT_EQ(PairingError::spake_failed(SpakeError::handshake("bad side")).to_string(),
            "SPAKE2 handshake failed: bad side");
  EXPECT_EQ(MeetError::protocol("x").to_string(), "rendezvous meet protocol error: x");
  EXPECT_EQ(MeetError::from_endpoint({quic::EndpointError::Kind::Bind, "x"}).to_string(),
            "rendezvous meet: endpoint bind failed: x");
  EXPECT_EQ(MeetError::from_endpoint({quic::EndpointError::Kind::Connect, "y"}).to_string(),
            "rendezvous meet: connect failed: y");
  // The two arrays are matched by index; a new frame kind needs an entry in both, at the same
  // place, and a higher loop bound.
  const char* names[] = {"Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed", "Abort"};
  const PairingFrame frames[] = {HelloFrame{}, AnnounceFrame{}, Spake1Frame{}, Spake2Frame{},
                                 ConfirmFrame{}, DoneFrame{}, SeedFrame{}, AbortFrame{}};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(frame_kind_name(frames[i]), names[i]);
}

// The payload arrives without subnets, so the name passed in is what every incoming entry is filed
// under.
TEST(PairingFrame, ApplyRosterPayloadSetsTheSubnetAndKeepsNewerEntries) {
  store::RosterStore roster;
  // The local entry has lease epoch 9 against the incoming 2. The labels differ as well, newer
  // against box, so the check below can tell which of the two survived.
  roster.members.push_back(member("kept", std::nullopt, 9));
  roster.members.back().subnet = "lab";
  roster.members.back().label = "newer";
  std::vector<store::RosterEntry> members = {member("kept", std::nullopt, 2), member("new", std::nullopt, 1)};
  std::vector<store::Tombstone> tombstones = {{"gone", "", "5"}};
  apply_roster_payload(roster, "lab", members, tombstones);
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0].label, "newer");
  EXPECT_EQ(roster.members[1].pubkey_hex, "new");
  EXPECT_EQ(roster.members[1].subnet, "lab");
  ASSERT_EQ(roster.tombstones.size(), 1u);
  EXPECT_EQ(roster.tombstones[0], (store::Tombstone{"gone", "lab", "5"}));
}

// Adds the runtime the coroutines need; run drives a task and hands back its result to the test
// body.
class PairingFrameIo : public testing::RuntimeTest {
 protected:
  // Writes `raw` on one end, finishes it, and reads one frame on the other.
  std::expected<PairingFrame, PairingError> read_from(std::vector<uint8_t> raw) {
    auto ex = rt_->executor();
    return run<std::expected<PairingFrame, PairingError>>(
        [ex, raw]() -> Task<std::expected<PairingFrame, PairingError>> {
          auto [a, b] = memory_pairing_link(ex, kKeyA, kKeyA);
          // A stream opened on one end has to be accepted on the other before anything can be
          // read.
          auto out = co_await a->open_bi();
          auto in = co_await b->accept_bi();
          // Large inputs exceed the pipe's buffer: write from a task of its own.
          runtime::spawn(ex, [](std::unique_ptr<PairingStream> s, std::vector<uint8_t> raw) -> Task<void> {
            (void)co_await s->write_all(raw);
            (void)co_await s->finish();
          }(std::move(*out), raw), "writer");
          // The writer's result is dropped because a bad length makes the reader stop early, and
          // the write may then fail. The stream and the bytes are parameters of that task, so they
          // live in its own frame and not in this one.
          co_return co_await read_pairing_frame(**in);
        });
  }
};

// A frame length must lie between 1 and 65536. A stream that ends early is an io error, and the
// text tells whether the length or the body was cut; a complete frame with bad content is a
// protocol error.
TEST_F(PairingFrameIo, LengthLimitsAndShortStreams) {
  struct Case {
    const char* what;
    std::vector<uint8_t> raw;
    std::optional<PairingError> error;
  };
  // One tag byte, four length bytes and 65531 bytes of message add up to exactly 65536, the
  // largest body allowed.
  auto max_body = concat({{3}, u32(65531), repeat(0x41, 65531)});
  const Case cases[] = {
      {"length 0", u32(0), PairingError::protocol("frame length 0 out of range")},
      {"length 65537", concat({u32(65537), repeat(0, 65537)}), PairingError::protocol("frame length 65537 out of range")},
      {"length 2^32-1", u32(0xffffffff), PairingError::protocol("frame length 4294967295 out of range")},
      {"length 65536", concat({u32(65536), max_body}), std::nullopt},
      {"nothing at all", {}, PairingError::io("read len: stream ended early")},
      {"half a length", {0, 0}, PairingError::io("read len: stream ended early")},
      {"body shorter than its length", concat({u32(10), {0, 2}}), PairingError::io("read body: stream ended early")},
      {"bad body", concat({u32(1), {9}}), PairingError::protocol("unknown frame tag 9")},
  };
  for (const Case& c : cases) {
    auto got = read_from(c.raw);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what << ": " << got.error().to_string();
    } else {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(std::get<Spake1Frame>(*got).msg.size(), 65531u);
    }
  }
}

using FramePair = std::pair<std::expected<PairingFrame, PairingError>, std::expected<PairingFrame, PairingError>>;

// Both link ends and the outgoing stream stay alive until the return, so the end seen by the
// second read comes from send_refusal finishing the stream, not from a destructor. Checks in here
// must be EXPECT, since ASSERT contains a plain return, which a coroutine does not allow.
Task<FramePair> refuse_and_read_twice(runtime::Executor ex) {
  auto [a, b] = memory_pairing_link(ex, kKeyA, kKeyA);
  auto out = co_await a->open_bi();
  auto in = co_await b->accept_bi();
  auto sent = co_await send_refusal(**out, AbortReason::RateLimited, 8);
  EXPECT_TRUE(sent.has_value());
  auto f1 = co_await read_pairing_frame(**in);
  auto f2 = co_await read_pairing_frame(**in);
  co_return FramePair{std::move(f1), std::move(f2)};
}

TEST_F(PairingFrameIo, RefusalIsAnAbortThenTheEnd) {
  auto ex = rt_->executor();
  auto [first, second] = run<FramePair>([ex]() { return refuse_and_read_twice(ex); });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, PairingFrame(AbortFrame{2, 8}));
  ASSERT_FALSE(second.has_value());
  // The refusal is the last thing on the stream: the reader gets the Abort, then an end and no
  // further frame.
  EXPECT_EQ(second.error().to_string(), "pairing wire io: read len: stream ended early");
}

// Each end sees the other's key as the remote one, so the bad key given to b is what a reads,
// while b reads the valid one.
Task<std::expected<void, PairingError>> write_after_peer_gone(runtime::Executor ex, std::array<uint8_t, 32> bad) {
  auto [a, b] = memory_pairing_link(ex, kKeyA, bad);
  auto id = remote_node_identity(*a);
  EXPECT_FALSE(id.has_value());
  if (!id) {
    EXPECT_EQ(id.error().to_string(), "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
  }
  EXPECT_TRUE(remote_node_identity(*b).has_value());
  // Opened while the peer still exists, so that the failure tested at the end is that of the write
  // and not of the opening.
  auto out = co_await a->open_bi();
  b.reset();
  auto again = co_await a->open_bi();
  EXPECT_FALSE(again.has_value());
  // The length goes out first, so a peer that is gone is already noticed there and the error says
  // write len. It comes back as a value; the caller has to look at it.
  co_return co_await write_pairing_frame(**out, done_frame(true));
}

TEST_F(PairingFrameIo, WriteToAGonePeerAndAnInvalidRemoteKey) {
  auto ex = rt_->executor();
  std::array<uint8_t, 32> bad{};
  bad[0] = 0x02;  // y = 2 is not on the curve
  auto got = run<std::expected<void, PairingError>>([ex, bad]() { return write_after_peer_gone(ex, bad); });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), PairingError::io("write len: pipe shut down"));
}

}  // namespace
}  // namespace kiv::pairing
