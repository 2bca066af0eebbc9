/*
 * Drives a live broker through client connections and checks the whole life of a session: spawn,
 * output, input, resize, subscribe, control changes, kill and exit. Test clients send request
 * frames and wait for frames of a given kind; frames passed over on the way stay in `seen`, so
 * later checks can still find them or show that none came. Shell scripts run as the child, and
 * their output tells the test when it may go on. Where the broker cleans up in the background, the
 * tests poll the sessions list or the perch's info.json up to a deadline.
 */
#include "broker/test_client.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker::testing {
namespace {

class SessionTest : public BrokerFixture {
 protected:
  // The session's "sessions" entry once `pred` holds for it, or the last one seen at the deadline.
  Value eventually_listed(TestClient& c, uint64_t sid, const std::function<bool(const Value&)>& pred) {
    // The deadline is wide for slow machines, but a normal run ends at the first 10 ms poll where
    // `pred` holds.
    auto deadline = Clock::now() + 30s;
    // Stays null if the session is not listed before the deadline, so callers test `is_object()`
    // before they trust a field.
    Value last;
    while (Clock::now() < deadline) {
      for (const auto& s : sessions(c)) {
        if (s["session_id"] != sid) continue;
        last = s;
        if (pred(s)) return s;
      }
      std::this_thread::sleep_for(10ms);
    }
    return last;
  }

  // The `is_object()` test keeps two cases apart: a session listed without a named controller, and
  // one that was not listed at all. The second comes back as a null value, where a lookup of
  // "controller_by" would read as null too and pass wrongly.
  bool eventually_null_controller(TestClient& c, uint64_t sid) {
    Value s = eventually_listed(c, sid, [](const Value& s) { return s["controller_by"].is_null(); });
    return s.is_object() && s["controller_by"].is_null();
  }

  // A perch with an info.json, so the broker's records can be read back.
  std::filesystem::path make_perch(const std::string& name) {
    auto dir = *store::perch_dir(name);
    std::filesystem::create_directories(dir);
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns a path.
    EXPECT_TRUE(store::write_info(dir, store::InfoJson::make(name, "0", 1, "s", "running")).has_value());
    return dir;
  }
};

TEST_F(SessionTest, SpawnOutputInSequenceAndExitToTheController) {
  auto c = client();
  // `stty size` prints rows then columns, so the child itself reports "31 97" if the pty was given
  // the requested size. The exit code 5 is nonzero so that it can't be mistaken for a default.
  c->send("spawn", spawn_payload("stty size; echo hello-out; exit 5", 31, 97));
  auto spawned = c->wait_for("spawned");
  ASSERT_TRUE(spawned.has_value());
  EXPECT_EQ(spawned->payload["session_id"], 1);
  EXPECT_TRUE(spawned->payload["pid"].is_number_unsigned());
  EXPECT_TRUE(c->output_until(1, "hello-out")) << c->text();
  std::optional<Envelope> exit;
  for (auto& e : c->seen)
    if (e.kind == "exit") exit = e;  // the exit may overtake the reply and the last output
  // No further wait is needed: the shell runs `stty size` before `echo hello-out`, so once the
  // second text is here the first one is too.
  EXPECT_NE(c->text().find("31 97"), std::string::npos) << c->text();
  EXPECT_FALSE(c->gaps);
  // Numbering starts at 0 for a new session, which is why a subscribe with from_seq 0 asks for the
  // whole log.
  EXPECT_EQ(c->seqs.front(), 0u);
  // Waits only when the loop above found nothing. An exit already moved to `seen` would not arrive
  // again, and the wait would fail.
  if (!exit) exit = c->wait_for("exit");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->payload, Value::parse(R"({"session_id":1,"code":5})"));
  EXPECT_TRUE(session_gone(*c, 1));

  // Session 1 has left the list by now, so an allocator that took the lowest free id would answer
  // 1 here.
  c->send("spawn", spawn_payload("exit 0"));
  auto second = c->wait_for("spawned");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload["session_id"], 2) << "ids are never reused";
}

TEST_F(SessionTest, FailedSpawnUsesNoIdAndFailsBeforeReplying) {
  auto c = client();
  c->send("spawn", Value({{"program", "kiv-no-such-program"}, {"rows", 24}, {"cols", 80}}));
  // Takes the very next frame instead of waiting for an error, so a "spawned" reply sent ahead of
  // the failure would be caught.
  auto first = c->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, "error");
  EXPECT_TRUE(first->payload["message"].get<std::string>().starts_with(
      "spawn failed: failed to spawn a child under the pty: exec kiv-no-such-program: No such file or directory"))
      << first->payload;
  // Getting id 1 shows that the failed spawn before it did not use up a number.
  EXPECT_EQ(spawn(*c, spawn_payload("sleep 100")), 1u);
  c->send("kill", Value({{"session_id", 1}}));
  EXPECT_TRUE(c->wait_for("exit").has_value());
}

TEST_F(SessionTest, ResizeIsTheControllersAndReachesChildAndViewers) {
  auto ctl = client();
  auto viewer = client();
  auto stranger = client();
  // A shell runs a trap only after its foreground command ends. The short sleeps keep that delay
  // near 50 ms, where one long sleep would hold back the size report. "ready" is printed after the
  // trap is set, so no resize can come too early.
  uint64_t sid = spawn(*ctl, spawn_payload("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(ctl->output_until(sid, "ready"));

  // A viewer is told the current size on subscribing, before any resize has happened.
  viewer->send("subscribe", subscribe_payload(sid, 0, "viewer"));
  auto size = viewer->wait_for("size");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->payload, Value::parse(R"({"session_id":1,"rows":24,"cols":80})"));

  const std::string refused = "resize is controller-exclusive: only the interactive controller may resize";
  Value resize = {{"session_id", sid}, {"rows", 40}, {"cols", 100}};
  viewer->send("resize", resize);
  EXPECT_EQ(viewer->error_text(), refused);
  // The stranger has no subscription at all and gets the same refusal as the viewer.
  stranger->send("resize", resize);
  EXPECT_EQ(stranger->error_text(), refused);

  ctl->send("resize", resize);
  // "40 100" is printed by the WINCH trap, so it proves that the new size reached the child's
  // terminal and that the child was signalled.
  EXPECT_TRUE(ctl->output_until(sid, "40 100")) << ctl->text();
  auto new_size = viewer->wait_for("size");
  ASSERT_TRUE(new_size.has_value());
  EXPECT_EQ(new_size->payload, Value::parse(R"({"session_id":1,"rows":40,"cols":100})"));
  for (const auto& e : ctl->seen) EXPECT_NE(e.kind, "error") << e.payload;
  for (const auto& e : ctl->seen) EXPECT_NE(e.kind, "size") << "the controller gets no size event";

  auto late = client();
  // 1000 lies far beyond the little output so far, so there is nothing to replay. The size event
  // must come all the same, and with the resized 40 rows rather than the 24 from the spawn.
  late->send("subscribe", subscribe_payload(sid, 1000, "viewer"));
  auto late_size = late->wait_for("size");
  ASSERT_TRUE(late_size.has_value());
  EXPECT_EQ(late_size->payload["rows"], 40);

  ctl->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(ctl->wait_for("exit").has_value());
}

TEST_F(SessionTest, InputRunsOncePerOpIdAndAcksOnlyWhenAsked) {
  auto c = client();
  // With echo off, the text holds what the loop prints and not the typed input. "ready" follows
  // `stty`, so input sent after it is not echoed.
  uint64_t s1 = spawn(*c, spawn_payload("stty -echo; echo ready; while read l; do echo \"got:$l\"; done"));
  ASSERT_TRUE(c->output_until(s1, "ready"));

  Value listed = sessions(*c);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["session_id"], 1);
  EXPECT_EQ(listed[0]["endpoint"], "");
  EXPECT_TRUE(listed[0].contains("controller_by") && listed[0]["controller_by"].is_null());
  // The pump moves the resume position only after the frame went out, so the client may see "ready" first.
  Value resumed = eventually_listed(*c, s1, [](const Value& s) { return s["resume_seq"].get<uint64_t>() >= 1; });
  ASSERT_TRUE(resumed.is_object());
  EXPECT_GE(resumed["resume_seq"].get<uint64_t>(), 1u);
  // Carries no op_id and gets no "applied" reply: the first such reply, checked below, is for op
  // 1.
  c->send("input", input_payload(s1, "one\n"));
  c->send("input", input_payload(s1, "two\n", 1));
  auto applied = c->wait_for("applied");
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->payload, Value::parse(R"({"session_id":1,"op_id":1,"applied_now":true})"));
  // Same op_id with new text: the id alone decides, so the reply says applied_now false and
  // "two-again" must not reach the child.
  c->send("input", input_payload(s1, "two-again\n", 1, true));
  auto again = c->wait_for("applied");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload["applied_now"], false);
  // The first use of op 2 asks for no ack, the second does. If the first had been acked anyway,
  // the wait below would get applied_now true instead of false.
  c->send("input", input_payload(s1, "three\n", 2, false));
  c->send("input", input_payload(s1, "four\n", 2, true));
  auto third = c->wait_for("applied");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->payload, Value::parse(R"({"session_id":1,"op_id":2,"applied_now":false})"))
      << "op 2 ran once, silently";
  // Acts as a marker. Input reaches the child in order, so once "got:five" is back, the lines
  // before it would be visible too, and the checks that "two-again" and "four" are absent mean
  // something.
  c->send("input", input_payload(s1, "five\n"));
  ASSERT_TRUE(c->output_until(s1, "got:five")) << c->text();
  EXPECT_NE(c->text().find("got:one"), std::string::npos);
  EXPECT_NE(c->text().find("got:two"), std::string::npos);
  EXPECT_NE(c->text().find("got:three"), std::string::npos);
  EXPECT_EQ(c->text().find("got:two-again"), std::string::npos);
  EXPECT_EQ(c->text().find("got:four"), std::string::npos);
  std::string err = captured_stderr();
  // "one\n" is three letters and a newline, which gives the 4 bytes in the trace; "two\n" gives
  // the same count.
  EXPECT_NE(err.find("WEDGE_TRACE: dispatch_input: 4 bytes \u2192 buffered_in_floor=false (false = passes straight "
                     "to write_input)\n"),
            std::string::npos);
  EXPECT_NE(err.find("WEDGE_TRACE: input_writer: write_input 4 bytes to PTY\n"), std::string::npos);

  // The scope is the session: the same op_id runs again for another session.
  auto other = client();
  uint64_t s2 = spawn(*other, spawn_payload("stty -echo; echo ready; while read l; do echo \"got:$l\"; done"));
  ASSERT_TRUE(other->output_until(s2, "ready"));
  other->send("input", input_payload(s2, "elsewhere\n", 1));
  auto fresh = other->wait_for("applied");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->payload["applied_now"], true);
  EXPECT_TRUE(other->output_until(s2, "got:elsewhere"));

  // One exit is awaited for two kills because `c` spawned s1 and did not subscribe to s2.
  for (uint64_t sid : {s1, s2}) c->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(c->wait_for("exit").has_value());
}

TEST_F(SessionTest, KillSendsExitToEverySubscriberAndTheSessionLeaves) {
  auto ctl = client();
  auto v1 = client();
  auto v2 = client();
  uint64_t sid = spawn(*ctl, spawn_payload("sleep 100"));
  for (auto* v : {v1.get(), v2.get()}) {
    v->send("subscribe", subscribe_payload(sid, 0, "viewer"));
    // Both viewers must be registered before the kill goes out on another connection, or the exit
    // could be sent before they are subscribers.
    ASSERT_TRUE(v->wait_for("subscribed").has_value());
  }
  ctl->send("kill", Value({{"session_id", sid}}));
  for (auto* c : {ctl.get(), v1.get(), v2.get()}) {
    auto exit = c->wait_for("exit");
    ASSERT_TRUE(exit.has_value());
    // 137 is 128 + 9, the shell convention for a child ended by SIGKILL.
    EXPECT_EQ(exit->payload, Value::parse(R"({"session_id":1,"code":137})"));
  }
  // The exit frame may come before the session is removed, so the "no such session" checks have to
  // wait for the removal.
  ASSERT_TRUE(session_gone(*ctl, sid));
  ctl->send("subscribe", subscribe_payload(sid, 0, "control"));
  EXPECT_EQ(ctl->error_text(), "no such session 1");
  ctl->send("kill", Value({{"session_id", sid}}));
  EXPECT_EQ(ctl->error_text(), "no such session 1");
}

TEST_F(SessionTest, SubscribeReplaysTheLogFromASequenceNumber) {
  auto ctl = client();
  // One line per request, each asked for once the last has arrived, so every line is a chunk of its own.
  uint64_t sid = spawn(*ctl, spawn_payload("stty -echo; echo ready; for i in 1 2 3 4 5; do read x; echo line$i; done; "
                                           "sleep 100"));
  ASSERT_TRUE(ctl->output_until(sid, "ready"));
  for (int i = 1; i <= 5; ++i) {
    ctl->send("input", input_payload(sid, "\n"));
    ASSERT_TRUE(ctl->output_until(sid, fmt::format("line{}", i))) << ctl->text();
  }
  // Also keeps `begin() + 2` below inside the vector.
  ASSERT_GE(ctl->seqs.size(), 5u);

  auto viewer = client();
  viewer->send("subscribe", subscribe_payload(sid, 2, "viewer"));
  auto reply = viewer->wait_for("subscribed");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload, Value::parse(R"({"session_id":1,"role":"viewer"})"));
  // Sequence numbers start at 0 without gaps, so the chunk at index 2 is number 2, the first one
  // the viewer asked for.
  std::vector<uint64_t> want(ctl->seqs.begin() + 2, ctl->seqs.end());
  // Output that arrived while waiting for "subscribed" was set aside in `seen`. It is counted
  // first, or the loop would wait for chunks that are already here.
  viewer->absorb_seen(sid);
  while (viewer->seqs.size() < want.size()) {
    auto e = viewer->next(30s);
    ASSERT_TRUE(e.has_value()) << "replay stopped after " << viewer->seqs.size();
    viewer->absorb(sid, *e);
  }
  ASSERT_FALSE(viewer->seen.empty());
  EXPECT_EQ(viewer->seen.front().kind, "size") << "size comes before the replay";
  EXPECT_EQ(viewer->seqs, want);
  ctl->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(ctl->wait_for("exit").has_value());
}

TEST_F(SessionTest, AttachRulesViewerCapTakeAndDisplaced) {
  auto perch = make_perch("agent-a");
  auto spawner = client();
  uint64_t sid = spawn(*spawner, spawn_payload("sleep 100", 24, 80, "agent-a"));
  // Returns a null value when no reply comes, so the comparisons fail with a message instead of
  // reading an empty optional.
  auto role_of = [&](TestClient& c, Value payload) {
    c.send("subscribe", payload);
    auto e = c.wait_for("subscribed");
    return e ? e->payload : Value();
  };

  auto viewers = client();
  // One connection makes all 32 subscriptions, so the cap counts subscriptions and not clients.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(role_of(*viewers, subscribe_payload(sid, 0, "viewer"))["role"], "viewer") << i;
  }
  EXPECT_EQ(role_of(*viewers, subscribe_payload(sid, 0, "viewer")),
            Value::parse(R"({"session_id":1,"role":"busy_controlled","by":"viewer cap reached"})"));
  EXPECT_EQ(store::read_info(perch)->viewer_count, 32u);

  auto alice = client();
  EXPECT_EQ(role_of(*alice, subscribe_payload(sid, 0, "control", "alice"))["role"], "controller")
      << "a controller without by gives way";
  EXPECT_EQ(store::read_info(perch)->driven_by, "alice");
  auto bob = client();
  EXPECT_EQ(role_of(*bob, subscribe_payload(sid, 0, "control", "bob")),
            Value::parse(R"({"session_id":1,"role":"busy_controlled","by":"alice"})"));
  EXPECT_EQ(role_of(*bob, subscribe_payload(sid, 0, "control"))["role"], "viewer")
      << "no by: a viewer, past the cap";
  // "control" gave way to alice above; "take" with a name replaces her, and she is told who did
  // it.
  EXPECT_EQ(role_of(*bob, subscribe_payload(sid, 0, "take", "bob"))["role"], "took_control");
  auto displaced = alice->wait_for("displaced");
  ASSERT_TRUE(displaced.has_value());
  EXPECT_EQ(displaced->payload, Value::parse(R"({"session_id":1,"by":"bob"})"));
  EXPECT_EQ(sessions(*spawner)[0]["controller_by"], "bob");
  EXPECT_EQ(store::read_info(perch)->driven_by, "bob");

  // alice's clean-up must not drop bob, who holds control now; viewers' clean-up lowers the count.
  alice.reset();
  viewers.reset();
  // Closing a client returns before the broker has noticed, so the count is polled. The 32 viewers
  // go, and the 1 left is bob's own viewer subscription from his request without a `by`, which his
  // take did not end.
  auto deadline = Clock::now() + 30s;
  while (store::read_info(perch)->viewer_count.value_or(0) != 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store::read_info(perch)->viewer_count, 1u);
  EXPECT_EQ(sessions(*spawner)[0]["controller_by"], "bob");
  Value resize = {{"session_id", sid}, {"rows", 30}, {"cols", 90}};
  bob->send("resize", resize);
  // A resize that works gets no reply. Requests on a connection are answered in order, so any
  // error would have come before this sessions-reply and would now be in `seen`.
  bob->send("sessions");
  auto after = bob->wait_for("sessions-reply");
  ASSERT_TRUE(after.has_value());
  for (const auto& e : bob->seen) EXPECT_NE(e.kind, "error") << e.payload;

  // Unsubscribing gives up control as well, in the sessions list and in info.json; the sessions
  // request again marks the point where it has been handled.
  bob->send("unsubscribe", Value({{"session_id", sid}}));
  bob->send("sessions");
  auto gone = bob->wait_for("sessions-reply");
  ASSERT_TRUE(gone.has_value());
  EXPECT_TRUE(gone->payload["sessions"][0]["controller_by"].is_null());
  EXPECT_FALSE(store::read_info(perch)->driven_by.has_value());

  spawner->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(session_gone(*spawner, sid));
  for (const auto& e : spawner->seen) EXPECT_NE(e.kind, "exit") << "the displaced spawner is no subscriber";
}

TEST_F(SessionTest, ClosingTheSpawnerDetachesItButTheSessionStays) {
  auto spawner = client();
  uint64_t sid = spawn(*spawner, spawn_payload("echo first; sleep 100"));
  ASSERT_TRUE(spawner->output_until(sid, "first"));
  // Gives the controller a name before the close. The spawner starts with a null controller_by, so
  // without this the wait for null below would succeed at once and prove nothing about the
  // clean-up.
  spawner->send("subscribe", subscribe_payload(sid, 0, "control", "first"));
  auto own = spawner->wait_for("subscribed");
  ASSERT_TRUE(own.has_value());
  ASSERT_EQ(own->payload["role"], "controller");
  spawner.reset();

  auto next = client();
  ASSERT_TRUE(eventually_null_controller(*next, sid)) << "the clean-up detaches the closed client";
  next->send("subscribe", subscribe_payload(sid, 0, "control", "n"));
  auto e = next->wait_for("subscribed");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->payload["role"], "controller");
  // The new client was not connected when "first" was printed, so the text can only come from the
  // session's log.
  EXPECT_TRUE(next->output_until(sid, "first")) << "replayed from seq 0";
  next->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(next->wait_for("exit").has_value());
}

}  // namespace
}  // namespace kiv::broker::testing
