/*
 * Checks how envelopes become length-prefixed frames and back, along with the hello exchange that
 * rides on them. The tests go from the inside out: first the JSON body alone, then the rules for a
 * hello, then whole frames passing through in-memory streams. Expected bytes and error messages
 * are written out in full, so a change in key order, wording or framing shows up here. The frame
 * tests write into a MemWriter and hand its bytes, or hand-built ones, to a MemReader, whose
 * position tells how far a read went.
 */
#include <gtest/gtest.h>

#include "ipc/support.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/transport.hpp"

namespace kiv::ipc {
namespace {

using test::body_of;
using test::MemReader;
using test::MemWriter;

// The exact body of a Brain hello, shared by the envelope test and the framing test. Its 85 bytes
// are 0x55, the last byte of the prefix expected in HelloFrameBytes, so a change to this text must
// change both numbers.
const std::string kBrainHello = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

// Builds a frame by hand rather than through write_frame, so the read tests don't depend on the
// writer being right.
std::string framed(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  // The length goes first, high byte first, and each cast keeps the low 8 bits of its shift: a
  // 33-byte body gets 00 00 00 21.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

TEST(Envelope, WrittenWithAllKeysInOrder) {
  EXPECT_EQ(body_of(envelope_new("net-status", nullptr)), R"({"protocol_version":1,"kind":"net-status","payload":null})");
  EXPECT_EQ(body_of(hello_envelope(Role::Brain)), kBrainHello);
  EXPECT_EQ(kBrainHello.size(), 85u);
}

// An envelope may come as an object or as an array in the order version, kind, payload. A payload
// left out reads as null in both forms, while a missing kind is refused. Unknown object keys are
// ignored, but a fourth array element is an error.
TEST(Envelope, ReadsFromFrameBodies) {
  const struct {
    const char* body;
    const char* kind;  // nullptr: refused with `error`
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"kind":"net-status","protocol_version":1})", "net-status", "null", nullptr},
      {R"({"protocol_version":1,"kind":"x","payload":3,"extra":true})", "x", "3", nullptr},
      {R"([1,"net-status"])", "net-status", "null", nullptr},
      {R"([1,"k",{"a":1}])", "k", R"({"a":1})", nullptr},
      {R"({"protocol_version":1,"kind":"x"}  )", "x", "null", nullptr},
      {R"({"protocol_version":1,"payload":{}})", nullptr, nullptr, "missing field `kind`"},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})", nullptr, nullptr, "duplicate field `kind`"},
      {R"({"protocol_version":-1,"kind":"a"})", nullptr, nullptr, "invalid value: integer `-1`, expected u32"},
      {R"({"protocol_version":4294967296,"kind":"a"})", nullptr, nullptr,
       "invalid value: integer `4294967296`, expected u32"},
      {R"([1])", nullptr, nullptr, "invalid length 1, expected struct Envelope with 3 elements"},
      {R"([1,"k",null,4])", nullptr, nullptr, "invalid length 4, expected fewer elements in array"},
      {R"("hello")", nullptr, nullptr, "invalid type: string \"hello\", expected struct Envelope"},
  };
  for (const auto& c : cases) {
    auto e = decode_frame_body(c.body);
    if (c.kind) {
      ASSERT_TRUE(e.has_value()) << c.body << ": " << e.error().message;
      EXPECT_EQ(e->kind, c.kind) << c.body;
      EXPECT_EQ(e->protocol_version, 1u);
      // The payload is compared as compact JSON text, so one table column can hold null, a number
      // or an object.
      EXPECT_EQ(*json::write_compact(e->payload), c.payload) << c.body;
    } else {
      ASSERT_FALSE(e.has_value()) << c.body;
      EXPECT_EQ(e.error().kind, IoKind::InvalidData) << c.body;
      EXPECT_EQ(e.error().message, c.error) << c.body;
    }
  }
}

// The version is only held to a minimum, so 7 and 4294967295 pass. With version 0 and the wrong
// role together, the version error is the one reported.
TEST(Hello, ChecksVersionThenRole) {
  const struct {
    const char* payload;
    const char* error;  // nullptr: accepted as Brain
  } cases[] = {
      {R"({"protocol_version":1,"role":"brain"})", nullptr},
      {R"({"protocol_version":7,"role":"brain"})", nullptr},
      {R"({"protocol_version":4294967295,"role":"brain"})", nullptr},
      {R"([1,"brain"])", nullptr},
      {R"({"protocol_version":1,"role":"broker","role":"brain"})", "duplicate field `role`"},  // a record's field
      {R"({"protocol_version":0,"role":"brain"})", "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"role":"broker"})", "expected peer role Brain, got Broker"},
      {R"({"protocol_version":0,"role":"broker"})", "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"role":"Brain"})", "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1})", "missing field `role`"},
      {R"([1])", "invalid length 1, expected struct Hello with 2 elements"},
  };
  for (const auto& c : cases) {
    // The envelope's own version stays 1 in every case; the version under test is the one inside
    // the payload. Decoding must succeed even for a bad hello, because the payload is judged only
    // by check_hello_frame.
    auto first = decode_frame_body(fmt::format(R"({{"protocol_version":1,"kind":"hello","payload":{}}})", c.payload));
    ASSERT_TRUE(first.has_value()) << c.payload;
    auto hello = check_hello_frame(*first, Role::Brain);
    if (!c.error) {
      ASSERT_TRUE(hello.has_value()) << c.payload << ": " << hello.error().message;
      EXPECT_EQ(hello->role, Role::Brain);
    } else {
      ASSERT_FALSE(hello.has_value()) << c.payload;
      EXPECT_EQ(hello.error().kind, IoKind::InvalidData);
      EXPECT_EQ(hello.error().message, c.error) << c.payload;
    }
  }
}

TEST(Hello, HandshakeErrorForms) {
  auto version = check_hello(Hello{0, Role::Broker}, Role::Brain);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().debug_string(), "IncompatibleVersion { peer: 0, min_supported: 1 }");
  auto role = check_hello(Hello{1, Role::Broker}, Role::Brain);
  ASSERT_FALSE(role.has_value());
  // UnexpectedRole holds the wanted role first, then the one the peer gave.
  EXPECT_EQ(role.error(), (HandshakeError{UnexpectedRole{Role::Brain, Role::Broker}}));
}

TEST(Hello, FirstFrameOfAnotherKindIsRefusedByKind) {
  const struct {
    const char* kind;
    const char* message;
  } cases[] = {
      {"spawn", R"(expected hello frame, got kind "spawn")"},
      {"Hello", R"(expected hello frame, got kind "Hello")"},
      {"a\"b\\c\nd\x01", R"(expected hello frame, got kind "a\"b\\c\nd\u{1}")"},
  };
  for (const auto& c : cases) {
    // An empty object lacks a Hello's fields, so getting the kind message shows that the kind is
    // checked before the payload is read.
    auto r = check_hello_frame(envelope_new(c.kind, json::Value::object()), Role::Brain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::InvalidData);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(FrameCodec, HelloFrameBytes) {
  MemWriter w;
  ASSERT_TRUE(send_hello(w, Role::Brain).has_value());
  // The explicit length 4 is needed because the prefix starts with zero bytes, which would
  // otherwise end the string at once.
  EXPECT_EQ(w.data, std::string("\x00\x00\x00\x55", 4) + kBrainHello);
  MemReader r{w.data};
  auto back = recv_hello(r, Role::Brain);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (Hello{1, Role::Brain}));
}

TEST(FrameCodec, LargestBodyPassesAndOneMoreByteIsRefusedUnwritten) {
  // Size of the body around an empty string payload, quotes included. Since 'a' needs no escaping,
  // every added letter adds exactly one byte, so MAX_FRAME_LEN - overhead letters land right on
  // the limit.
  const size_t overhead = body_of(envelope_new("x", "")).size();
  Envelope largest = envelope_new("x", std::string(MAX_FRAME_LEN - overhead, 'a'));
  MemWriter w;
  ASSERT_TRUE(write_frame(w, largest).has_value());
  EXPECT_EQ(w.data.size(), 4u + MAX_FRAME_LEN);
  EXPECT_EQ(w.data.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  // Moving spares a copy of some 16 MiB, so the checks on w.data have to come before this line.
  MemReader r{std::move(w.data)};
  auto back = read_frame(r);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, largest);

  Envelope too_large = envelope_new("x", std::string(MAX_FRAME_LEN - overhead + 1, 'a'));
  MemWriter refused;
  auto err = write_frame(refused, too_large);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, IoKind::InvalidData);
  EXPECT_EQ(err.error().message, "frame too large: 16777217 bytes");
  // Not even the prefix may be written: a lone prefix would make the peer take the next frame's
  // bytes for this body.
  EXPECT_TRUE(refused.data.empty());
}

// Bad content gives InvalidData, while a stream that ends too early gives UnexpectedEof, even when
// no byte was there at all.
TEST(FrameCodec, ReadFailures) {
  const std::string good = framed(R"({"protocol_version":1,"kind":"x"})");
  const struct {
    const char* name;
    std::string stream;
    IoKind kind;
    const char* message;  // nullptr: not compared
    size_t consumed;      // bytes taken from the stream
  } cases[] = {
      {"length above limit", std::string("\xff\xff\xff\xff{}", 6), IoKind::InvalidData,
       "frame too large: 4294967295 bytes", 4},
      {"one above limit", std::string("\x01\x00\x00\x01", 4), IoKind::InvalidData, "frame too large: 16777217 bytes",
       4},
      {"empty body", std::string(4, '\0'), IoKind::InvalidData, nullptr, 4},
      {"trailing byte", framed(R"({"protocol_version":1,"kind":"x"}x)"), IoKind::InvalidData, nullptr, 38},
      {"not json", framed("hello"), IoKind::InvalidData, nullptr, 9},
      {"nothing", "", IoKind::UnexpectedEof, "unexpected end of file", 0},
      {"half a prefix", std::string("\x00\x00", 2), IoKind::UnexpectedEof, "unexpected end of file", 2},
      {"part of a body", good.substr(0, 10), IoKind::UnexpectedEof, "unexpected end of file", 10},
  };
  for (const auto& c : cases) {
    MemReader r{c.stream};
    auto e = read_frame(r);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().kind, c.kind) << c.name;
    if (c.message) {
      EXPECT_EQ(e.error().message, c.message) << c.name;
    }
    // An oversized length is refused after its 4 bytes, leaving the "{}" behind it unread. A body
    // of acceptable length is taken whole before it is parsed: the trailing-byte case uses 4 + 34
    // = 38 bytes.
    EXPECT_EQ(r.pos, c.consumed) << c.name;
  }
}

// Reading one frame must not take bytes of the next, or the second read would start in the wrong
// place.
TEST(FrameCodec, FramesFollowBackToBackThenEndOfFile) {
  MemReader r{framed(R"({"protocol_version":1,"kind":"x"})") + framed(R"([1,"y",[1]])")};
  auto a = read_frame(r);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->kind, "x");
  EXPECT_TRUE(a->payload.is_null());
  auto b = read_frame(r);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->kind, "y");
  // A stream that ends cleanly between frames reports the same error kind as one cut off inside a
  // frame.
  auto c = read_frame(r);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace kiv::ipc
