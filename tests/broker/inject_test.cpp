/*
 * Drives a broker through a client connection and checks how injected endpoint bytes and ordinary
 * client input share one child's terminal. An "endpoint-input" goes to the session's translation
 * binary, here a fake that plays the lines it is given back as commands, or straight to the
 * console when there is none. From the inject until its commit or fault, ordinary "input" is held
 * back, then released behind the injected text. Each test reads both ends: the child's output
 * shows which bytes arrived and in what order, and the captured stderr shows which path the broker
 * took.
 */
#include "broker/test_client.hpp"

namespace kiv::broker::testing {
namespace {

// A shell that echoes each line it reads back as "got:<line>".
constexpr std::string_view kEchoLines = "stty -echo; echo ready; while read l; do echo \"got:$l\"; done";

class InjectTest : public BrokerFixture {
 protected:
  void TearDown() override {
    // The variable belongs to the whole process, so it is removed here, where a failed ASSERT
    // cannot skip it, and later tests keep the normal deadline.
    env_unset("KIV_INJECT_COMMIT_DEADLINE_MS");
    BrokerFixture::TearDown();
  }

  // Waits for "ready", which the scripts print after their stty call, so no test sends input
  // before the terminal is in its intended mode. Passing nullopt leaves "translation_binary" out
  // of the payload, giving a session without a translator.
  uint64_t spawn_translated(TestClient& c, std::string_view script, const std::string& endpoint,
                            std::optional<std::string> translator = std::string(KIV_FAKE_TRANSLATOR)) {
    Value p = spawn_payload(std::string(script), 24, 80, endpoint);
    if (translator) p["translation_binary"] = *translator;
    uint64_t sid = spawn(c, p);
    EXPECT_TRUE(c.output_until(sid, "ready")) << c.text();
    return sid;
  }

  // Sends an "endpoint-input" and returns its `delivered`, or none without a reply.
  std::optional<bool> endpoint_input(TestClient& c, std::string_view endpoint, std::string_view bytes) {
    c.send("endpoint-input", Value({{"endpoint", endpoint}, {"data_b64", json::b64_encode(bytes)}}));
    auto e = c.wait_for("endpoint-injected");
    if (!e) return std::nullopt;
    EXPECT_EQ(e->payload["endpoint"], endpoint);
    return e->payload["delivered"].get<bool>();
  }

  // Works on a snapshot of the captured text. The search resumes one character after each hit, so
  // overlapping matches count too: "aa" occurs twice in "aaa".
  size_t count(std::string_view needle) {
    std::string text = captured_stderr();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Ends the session, unless its child already did (its "exit" may sit among the frames read meanwhile).
  void kill_session(TestClient& c, uint64_t sid) {
    // One connection may carry several sessions, so an "exit" counts only with this session's id;
    // a payload without an id reads as 0.
    auto is_exit = [sid](const Envelope& e) { return e.payload.value("session_id", uint64_t{0}) == sid; };
    for (const auto& e : c.seen)
      if (e.kind == "exit" && is_exit(e)) return;
    c.send("kill", Value({{"session_id", sid}}));
    EXPECT_TRUE(c.wait_for("exit", 30s, is_exit).has_value());
  }
};

TEST_F(InjectTest, NamedKeysReachTheChildAndHeldInputFollowsTheCommit) {
  auto c = client();
  // Raw mode: the child sees the very bytes typed, and prints the first ten in hex.
  uint64_t sid = spawn_translated(*c, "stty raw -echo; echo ready; head -c 10 | od -An -tx1", "ep-keys");
  ASSERT_TRUE(stderr_has("FAKE_TRANSLATOR stdin: {\"type\":\"init\",\"endpoint_id\":\"ep-keys\",\"node\":"));
  // The sleep keeps the commit away long enough for the client's own input to arrive in between.
  // Key names are accepted with surrounding spaces and in mixed case.
  const std::string script =
      "{\"text\":\"hi\"}\n!sleep 800\n{\"key\":\" Enter \"}\n{\"key\":\"up\"}\n{\"key\":\"Ctrl+C\"}\n"
      "{\"key\":\"f5\"}\n{\"key\":\"tab\"}\n{\"commit\":true}";
  EXPECT_EQ(endpoint_input(*c, "ep-keys", script), true);
  EXPECT_TRUE(stderr_has(fmt::format("ENDPOINT_INJECT:ep-keys ({} bytes \u2192 translation binary)\n", script.size())));
  // The binary has the event, so the floor is open: this input waits for the commit.
  ASSERT_TRUE(stderr_has("FAKE_TRANSLATOR wrote: {\"text\":\"hi\"}"));
  c->send("input", input_payload(sid, "OP"));
  // Ten bytes, as head expects: "hi" is 68 69, Enter 0d, up 1b 5b 41, Ctrl+C 03, tab 09, and the
  // held "OP" 4f 50. F5 adds nothing between 03 and 09, and "OP" comes last although it was sent
  // before the commit.
  EXPECT_TRUE(c->output_until(sid, "68 69 0d 1b 5b 41 03 09 4f 50")) << c->text();
  std::string err = captured_stderr();
  // The byte order alone could come from lucky timing; the trace shows that the input really was
  // held.
  EXPECT_NE(err.find("WEDGE_TRACE: dispatch_input: 2 bytes \u2192 buffered_in_floor=true"), std::string::npos) << err;
  EXPECT_NE(err.find("WEDGE_TRACE: inject_worker: COMMIT received \u2192 flush+release\n"), std::string::npos);
  EXPECT_NE(err.find("WEDGE_TRACE: flush_inject_floor: enqueued 2 buffered controller bytes"), std::string::npos);
  EXPECT_NE(err.find("FAKE_TRANSLATOR stdin: {\"type\":\"input\"}"), std::string::npos) << "the input notice";
  EXPECT_EQ(err.find("TRANSLATION_FAULT"), std::string::npos) << err;
  kill_session(*c, sid);
  EXPECT_TRUE(stderr_has("FAKE_TRANSLATOR eof")) << "the session's end stops its binary";
}

TEST_F(InjectTest, StallPastTheDeadlineFaultsReleasesTheFloorAndGoesIdleDirect) {
  // Set before the session is spawned, so its inject gets 1500 ms to commit.
  env_set("KIV_INJECT_COMMIT_DEADLINE_MS", "1500");
  auto c = client();
  uint64_t sid = spawn_translated(*c, kEchoLines, "ep-stall");
  EXPECT_EQ(endpoint_input(*c, "ep-stall", "{\"text\":\"A\"}"), true);  // and never a commit
  ASSERT_TRUE(stderr_has("FAKE_TRANSLATOR wrote: {\"text\":\"A\"}"));
  c->send("input", input_payload(sid, "B\n"));
  EXPECT_TRUE(stderr_has(
      "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating binary, reverting to raw "
      "inject\n"));
  // "A" was typed before the stall and "B\n" was held. One line "AB" shows that the fault neither
  // takes back the typed text nor loses the held input.
  EXPECT_TRUE(c->output_until(sid, "got:AB")) << c->text();
  EXPECT_TRUE(stderr_has("FAKE_TRANSLATOR eof")) << "the fault stops the binary";
  EXPECT_EQ(endpoint_input(*c, "ep-stall", "C\n"), true);
  EXPECT_TRUE(stderr_has("ENDPOINT_INJECT:ep-stall (2 bytes, idle-direct \u2014 activity not yet gated)\n"));
  EXPECT_TRUE(c->output_until(sid, "got:C")) << c->text();
  // Earlier input may already have caused notices, so the check compares against this count
  // instead of zero. Waiting for "got:D" makes sure the new input was handled before counting
  // again.
  size_t notices = count("FAKE_TRANSLATOR stdin: {\"type\":\"input\"}");
  c->send("input", input_payload(sid, "D\n"));
  EXPECT_TRUE(c->output_until(sid, "got:D"));
  EXPECT_EQ(count("FAKE_TRANSLATOR stdin: {\"type\":\"input\"}"), notices) << "no notice after a fault";
  kill_session(*c, sid);
}

TEST_F(InjectTest, ACrashedOrChattyBinaryIsHandled) {
  auto c = client();
  uint64_t bad = spawn_translated(*c, kEchoLines, "ep-bad");
  // A line that is no command is reported and skipped; the inject goes on and commits.
  EXPECT_EQ(endpoint_input(*c, "ep-bad", "not json\n{\"commit\":\"yes\"}\n{\"text\":\"ok\"}\n{\"key\":\"enter\"}\n"
                                          "{\"commit\":true}"),
            true);
  EXPECT_TRUE(c->output_until(bad, "got:ok")) << c->text();
  EXPECT_TRUE(stderr_has(": not json\n"));
  EXPECT_TRUE(stderr_has("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: "
                         "{\"commit\":\"yes\"}\n"));
  EXPECT_EQ(endpoint_input(*c, "ep-bad", "{\"text\":\"again\"}\n{\"key\":\"enter\"}\n{\"commit\":true}"), true);
  EXPECT_TRUE(c->output_until(bad, "got:again")) << "still translated after a bad line";

  uint64_t crash = spawn_translated(*c, kEchoLines, "ep-crash");
  // The binary exits without a commit. The end of its output leads to the same fault as a stall,
  // and the "X" already typed joins the raw "Y\n" into one line.
  EXPECT_EQ(endpoint_input(*c, "ep-crash", "{\"text\":\"X\"}\n!exit 3"), true);
  EXPECT_TRUE(stderr_has("WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) \u2192 no commit \u2192 "
                         "flush+fault\n"));
  EXPECT_TRUE(stderr_has("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"));
  EXPECT_EQ(endpoint_input(*c, "ep-crash", "Y\n"), true);
  EXPECT_TRUE(c->output_until(crash, "got:XY")) << c->text();
  EXPECT_TRUE(stderr_has("ENDPOINT_INJECT:ep-crash (2 bytes, idle-direct"));
  EXPECT_EQ(count("ENDPOINT_INJECT:ep-bad (2 bytes, idle-direct"), 0u);
  kill_session(*c, bad);
  kill_session(*c, crash);
}

TEST_F(InjectTest, WithoutATranslatorBytesGoStraightToTheConsole) {
  auto c = client();
  uint64_t plain = spawn_translated(*c, kEchoLines, "ep-plain", std::nullopt);
  // The literal is split because the "b" of "bytes" would otherwise be read as part of the hex
  // escape. The length is 3 + 1 + 5 + 1 = 10 bytes.
  EXPECT_EQ(endpoint_input(*c, "ep-plain", "raw\xff" "bytes\n"), true);
  EXPECT_TRUE(c->output_until(plain, "got:raw\xff" "bytes")) << "bytes reach the console unchanged";
  EXPECT_TRUE(stderr_has("ENDPOINT_INJECT:ep-plain (10 bytes, idle-direct \u2014 activity not yet gated)\n"));

  // A translator that cannot be started does not fail the spawn: the session runs on, takes raw
  // injects and never holds client input.
  uint64_t failed = spawn_translated(*c, kEchoLines, "ep-nobin", "/nonexistent/kiv-translator");
  EXPECT_TRUE(stderr_has("TRANSLATION_SPAWN_FAILED:/nonexistent/kiv-translator: No such file or directory (os "
                         "error 2) \u2014 degrading to raw inject\n"));
  EXPECT_EQ(endpoint_input(*c, "ep-nobin", "z\n"), true);
  EXPECT_TRUE(c->output_until(failed, "got:z"));
  c->send("input", input_payload(failed, "w\n"));
  EXPECT_TRUE(c->output_until(failed, "got:w"));
  EXPECT_NE(captured_stderr().find("dispatch_input: 2 bytes \u2192 buffered_in_floor=false"), std::string::npos);

  // An endpoint without a session is a normal reply with `delivered` false, not an "error" frame.
  EXPECT_EQ(endpoint_input(*c, "ep-nobody", "q"), false);
  for (const auto& e : c->seen) EXPECT_NE(e.kind, "error") << e.payload;
  c->send("endpoint-input", Value({{"endpoint", "ep-plain"}, {"data_b64", "%%%"}}));
  EXPECT_TRUE(c->error_text().starts_with("bad endpoint-input base64: "));
  c->send("endpoint-input", Value({{"endpoint", "ep-plain"}}));
  EXPECT_EQ(c->error_text(), "bad endpoint-input payload: missing field `data_b64`");
  kill_session(*c, plain);
  kill_session(*c, failed);
}

TEST_F(InjectTest, IdleDirectBytesThatAreDroppedAreNotReportedDelivered) {
  // With room for one queued item, a blocked writer soon makes the queue refuse. The variable is
  // needed only until the session exists.
  env_set("KIV_INPUT_QUEUE_DEPTH", "1");
  auto c = client();
  // The child never reads, so the writer blocks once the terminal's input buffer is full.
  uint64_t sid = spawn_translated(*c, "stty raw -echo; echo ready; sleep 100", "ep-full", std::nullopt);
  env_unset("KIV_INPUT_QUEUE_DEPTH");
  std::string block(60000, 'z');
  std::optional<bool> delivered = true;
  // Stops at the first refusal or missing reply; a missing reply is none, which also fails the
  // check below. The 200 rounds bound the test if nothing is ever refused.
  for (int i = 0; i < 200 && delivered == true; ++i) delivered = endpoint_input(*c, "ep-full", block);
  EXPECT_EQ(delivered, false) << "a full input queue is not a delivery";
  kill_session(*c, sid);
}

}  // namespace
}  // namespace kiv::broker::testing
