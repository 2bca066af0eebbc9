/*
 * Checks the broker's connection handling below the level of a working session: the hello that
 * must open a connection, the single error that answers a bad request, the replies given without a
 * network host, and the journal read at bind. Tables pair a request with its expected error and
 * run over one connection, so each later case also shows that the earlier failures left it usable.
 * Raw bytes are sent where a frame has to be malformed or incomplete.
 */
#include "broker/test_client.hpp"

namespace kiv::broker::testing {
namespace {

class SpineTest : public BrokerFixture {};

// Each of the first four bodies breaks one thing in an otherwise good hello: the kind, the version
// number, the role, or a version left out of the payload. The last is not JSON.
TEST_F(SpineTest, BadHelloClosesSilently) {
  const std::string bodies[] = {
      R"({"protocol_version":1,"kind":"spawn","payload":{"protocol_version":1,"role":"brain"}})",
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
      R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
      R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})",
      R"(not json at all)",
  };
  for (const auto& body : bodies) {
    // `false` leaves the opening hello to the test, which sends its own bytes in that place.
    auto c = client(false);
    c->send_raw(framed(body));
    EXPECT_FALSE(c->next(5s).has_value()) << body;
    // An empty `next` could also mean a slow broker, so the close is checked separately.
    EXPECT_TRUE(c->closed()) << body;
  }
  auto c = client(false);
  // Four 0xff bytes in the length field announce 4294967295 bytes. The connection ends on the
  // length alone, as no body follows.
  c->send_raw(std::string("\xff\xff\xff\xff", 4));
  EXPECT_FALSE(c->next(5s).has_value());
  EXPECT_TRUE(c->closed()) << "a length over the limit ends the connection";
}

TEST_F(SpineTest, GoodHelloGetsNothingBack) {
  auto c = client();
  EXPECT_FALSE(c->next(300ms).has_value());
  // Tells a quiet, open connection from one that was dropped without a word.
  EXPECT_FALSE(c->closed());
}

TEST_F(SpineTest, FailuresAnswerOneErrorAndTheConnectionGoesOn) {
  auto c = client();
  // The cases also fix the order of checks. Session 5 does not exist, yet rows 70000 gives a
  // payload error, so the payload is parsed before the session is looked up; bad base64 for
  // session 1 likewise wins over the missing session. Kinds are case-sensitive, and a second hello
  // is just an unknown command.
  struct Case {
    std::string kind;
    Value payload;
    std::string text;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"frobnicate", Value(nullptr), "unknown command kind frobnicate"},
      {"hello", Value({{"protocol_version", 1}, {"role", "brain"}}), "unknown command kind hello"},
      {"Sessions", Value(nullptr), "unknown command kind Sessions"},
      {"kill", Value({{"session_id", "x"}}), "bad kill payload: "},
      {"kill", Value({{"session_id", 99}}), "no such session 99"},
      {"resize", Value({{"session_id", 5}, {"rows", 70000}, {"cols", 80}}), "bad resize payload: "},
      {"resize", Value({{"session_id", 5}, {"rows", 30}, {"cols", 80}}), "no such session 5"},
      {"subscribe", Value({{"session_id", 3}, {"from_seq", 0}}), "no such session 3"},
      {"subscribe", Value({{"session_id", 3}, {"from_seq", 0}, {"intent", "boss"}}), "bad subscribe payload: "},
      {"unsubscribe", Value(nullptr), "bad unsubscribe payload: "},
      {"input", Value({{"session_id", 1}}), "bad input payload: "},
      {"input", Value({{"session_id", 1}, {"data_b64", "abc"}}), "bad input base64: "},
      {"input", input_payload(4, "x"), "no such session 4"},
      {"spawn", Value({{"program", "/bin/sh"}}), "bad spawn payload: "},
      {"spawn", Value({{"program", "/nonexistent/prog"}, {"rows", 24}, {"cols", 80}}),
       "spawn failed: failed to spawn a child under the pty: "},
      {"endpoint-input", Value({{"endpoint", "a"}}), "bad endpoint-input payload: "},
      {"endpoint-input", Value({{"endpoint", "a"}, {"data_b64", "%%%%"}}), "bad endpoint-input base64: "},
  };
  for (const auto& cs : cases) {
    c->send(cs.kind, cs.payload);
    std::string got = c->error_text();
    // The text after the prefix is detail that the test leaves open, so only the start is
    // compared.
    if (cs.text.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(cs.text)) << cs.kind << ": " << got;
    } else {
      EXPECT_EQ(got, cs.text) << cs.kind;
    }
  }
  // `front()` on an empty vector would be undefined, but gtest evaluates the streamed message only
  // when the check fails, and then `seen` has an entry.
  EXPECT_TRUE(c->seen.empty()) << "nothing but the error frames: " << c->seen.front().kind;
  // None of the failed spawns left a session behind.
  EXPECT_EQ(sessions(*c), Value::array());
}

TEST_F(SpineTest, NetworkKindsWithoutAHost) {
  auto c = client();
  const std::string long_text = "net disabled: this broker was bound without a network host";
  // Dial and pairing requests get the long text, stream and presence requests the short one. A
  // malformed payload is reported first even though the network is off: conn_id 1 gives "net
  // disabled", conn_id -1 a payload error.
  struct Case {
    std::string kind;
    Value payload;
    std::string text;
  } cases[] = {
      {"net-dial", Value({{"addr", {{"id", "x"}}}}), long_text},
      {"net-dial", Value({{"op_id", 1}}), "bad net-dial payload: "},
      {"net-dial-loopback", Value(nullptr), long_text},
      {"pair-join", Value({{"subnet", "s"}, {"code", "123456"}}), long_text},
      {"pair-join", Value({{"subnet", "s"}}), "bad pair-join payload: "},
      {"net-stream-open", Value({{"conn_id", 1}}), "net disabled"},
      {"net-stream-open", Value({{"conn_id", -1}}), "bad net-stream-open payload: "},
      {"net-stream-send", Value({{"stream_id", 1}, {"data_b64", "eA=="}}), "net disabled"},
      {"net-stream-send", Value({{"stream_id", 1}, {"data_b64", "e"}}), "bad net-stream-send base64: "},
      {"net-streams", Value(nullptr), "net disabled"},
      {"net-stream-subscribe", Value({{"stream_id", 1}, {"from_seq", 0}}), "net disabled"},
      {"net-stream-subscribe", Value({{"stream_id", 1}}), "bad net-stream-subscribe payload: "},
      {"net-presence-subscribe", Value({{"from_seq", 0}}), "net disabled"},
      {"net-presence-subscribe", Value(nullptr), "bad net-presence-subscribe payload: "},
  };
  for (const auto& cs : cases) {
    c->send(cs.kind, cs.payload);
    std::string got = c->error_text();
    if (cs.text.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(cs.text)) << cs.kind << ": " << got;
    } else {
      EXPECT_EQ(got, cs.text) << cs.kind;
    }
  }
  // Status is a normal reply and not an error, so a client can ask whether the network is on.
  c->send("net-status");
  auto status = c->wait_for("net-status-reply");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->payload, Value::parse(R"({"enabled":false,"addr":null,"conn_count":0})"));

  c->send("brain-restart");
  auto restart = c->wait_for("brain-restarted");
  ASSERT_TRUE(restart.has_value());
  EXPECT_EQ(restart->payload, Value::parse(R"({"honored":false})"));
}

TEST_F(SpineTest, UnsubscribeOfAnUnknownSessionWritesOnlyADiagnostic) {
  auto c = client();
  c->send("unsubscribe", Value({{"session_id", 77}}));
  c->send("sessions");
  // Takes the next frame of any kind: had the unsubscribe been answered, that answer would stand
  // here in place of the sessions-reply.
  auto reply = c->next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, "sessions-reply");
  EXPECT_NE(captured_stderr().find("DBG unsubscribe: no session 77\n"), std::string::npos);
}

TEST_F(SpineTest, BindReplaysTheJournalAndRefusesAnUnreadableOne) {
  auto bad_log = dir_ / "bad" / "effects.log";
  std::filesystem::create_directories(bad_log.parent_path());
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the second line is
  // not valid text. The temporary stream closes at the end of the statement, so the bytes are on
  // disk before the bind.
  std::ofstream(bad_log) << "DONE 0 1\n\xc3\x28\n";
  auto bad = bind_broker(fmt::format("kiv-broker-bad-{}.sock", ::getpid()), bad_log);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);

  // Neither parent directory exists yet; the bind has to create both along with the log.
  auto log = dir_ / "fresh" / "deeper" / "effects.log";
  auto good = bind_broker(fmt::format("kiv-broker-fresh-{}.sock", ::getpid()), log);
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_TRUE(std::filesystem::exists(log));
  // An empty journal leaves the first session id at 1.
  EXPECT_EQ((*good)->next_session_id.load(), 1u);
}

TEST_F(SpineTest, ClientsAreServedInParallel) {
  auto slow = client();
  auto fast = client();
  // A half-sent frame holds the first connection's thread inside its read.
  slow->send_raw(std::string("\x00\x00\x01\x00{", 5));
  fast->send("sessions");
  EXPECT_TRUE(fast->wait_for("sessions-reply", 30s).has_value());
}

}  // namespace
}  // namespace kiv::broker::testing
