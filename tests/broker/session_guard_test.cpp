// What others can do to a broker through a session: a local user holding a perch's .info.lock, a subscriber
// arriving while the exit watcher reports the child's end.
#include <errno.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <thread>

#include "broker/test_client.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker::testing {
namespace {

using testing_support::eventually;

class SessionGuardTest : public BrokerFixture {
 protected:
  // A stalled controller's writes are held for up to 120 s instead of the default.
  std::chrono::seconds client_send_timeout() override { return std::chrono::seconds(120); }

  std::filesystem::path make_perch(const std::string& name) {
    auto dir = *store::perch_dir(name);
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(store::write_info(dir, store::InfoJson::make(name, "0", 1, "s", "running")).has_value());
    return dir;
  }

  // A controller that spawns `command` and will read nothing of what it writes, its writes held for up to
  // the send timeout above: the client, and the session's id and pid.
  struct Stalled {
    std::unique_ptr<TestClient> client;
    uint64_t sid = 0;
    pid_t pid = 0;
  };
  Stalled stalled_controller(const std::string& command) {
    Stalled out{client()};
    out.client->send("spawn", spawn_payload(command));
    auto spawned = out.client->wait_for("spawned");
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) return out;
    out.sid = spawned->payload.value("session_id", uint64_t{0});
    out.pid = static_cast<pid_t>(spawned->payload.value("pid", uint64_t{0}));
    return out;
  }
};

// Read access is enough to hold a file's flock.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& path) {
    int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) ::close(made);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// While another holds the session's lock file, the requests that change the session's record are answered, as
// are other clients' (a controller's clean-up included); the given-up update is said on stderr.
TEST_F(SessionGuardTest, AHeldSessionLockHoldsNoClientsRequest) {
  auto perch = make_perch("agent-held");
  HeldLock holder(perch / ".info.lock");
  ASSERT_TRUE(holder.held());

  auto spawner = client();
  spawner->send("spawn", spawn_payload("sleep 100", 24, 80, "agent-held"));
  auto spawned = spawner->wait_for("spawned", 20s);
  ASSERT_TRUE(spawned.has_value()) << "spawn held by the lock";
  const uint64_t sid = spawned->payload.value("session_id", uint64_t{0});

  auto viewer = client();
  viewer->send("subscribe", subscribe_payload(sid, 0, "viewer"));
  EXPECT_TRUE(viewer->wait_for("subscribed", 20s).has_value()) << "viewer's subscribe held by the lock";

  auto taker = client();
  taker->send("subscribe", subscribe_payload(sid, 0, "control", "taker"));
  EXPECT_TRUE(taker->wait_for("subscribed", 20s).has_value()) << "controller's subscribe held by the lock";
  taker.reset();  // its clean-up records the controller's leaving

  auto other = client();
  other->send("sessions");
  EXPECT_TRUE(other->wait_for("sessions-reply", 20s).has_value()) << "sessions held behind a clean-up";
  other->send("spawn", spawn_payload("sleep 100"));
  auto second = other->wait_for("spawned", 20s);
  EXPECT_TRUE(second.has_value()) << "unrelated spawn held";
  EXPECT_TRUE(stderr_has("INFO_LOCK_TIMEOUT: ", 20s));

  // The taker replaced the spawner as controller: the viewer is the one left to get "exit".
  spawner->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(viewer->wait_for("exit", 20s).has_value());
  if (second) {
    other->send("kill", Value({{"session_id", second->payload["session_id"]}}));
    EXPECT_TRUE(other->wait_for("exit", 20s).has_value());
  }
}

// Once the lock is free again, the record follows the subscribers.
TEST_F(SessionGuardTest, TheRecordFollowsOnceTheLockIsFree) {
  auto perch = make_perch("agent-free");
  auto spawner = client();
  const uint64_t sid = spawn(*spawner, spawn_payload("sleep 100", 24, 80, "agent-free"));
  {
    HeldLock holder(perch / ".info.lock");
    ASSERT_TRUE(holder.held());
    auto viewer = client();
    viewer->send("subscribe", subscribe_payload(sid, 0, "viewer"));
    ASSERT_TRUE(viewer->wait_for("subscribed", 20s).has_value());
    ASSERT_TRUE(stderr_has("INFO_LOCK_TIMEOUT: ", 20s));
  }
  auto viewer = client();
  viewer->send("subscribe", subscribe_payload(sid, 0, "viewer"));
  ASSERT_TRUE(viewer->wait_for("subscribed").has_value());
  EXPECT_TRUE(eventually([&] { return store::read_info(perch)->viewer_count == 1u; }));
  spawner->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(spawner->wait_for("exit").has_value());
}

// An update put off by a held lock is made once the lock is free, with no other request to bring it about.
TEST_F(SessionGuardTest, APutOffUpdateIsMadeOnceTheLockIsFree) {
  auto perch = make_perch("agent-later");
  auto spawner = client();
  const uint64_t sid = spawn(*spawner, spawn_payload("sleep 100", 24, 80, "agent-later"));
  auto viewer = client();
  auto taker = client();
  {
    HeldLock holder(perch / ".info.lock");
    ASSERT_TRUE(holder.held());
    viewer->send("subscribe", subscribe_payload(sid, 0, "viewer"));
    ASSERT_TRUE(viewer->wait_for("subscribed", 20s).has_value());
    taker->send("subscribe", subscribe_payload(sid, 0, "control", "taker"));
    ASSERT_TRUE(taker->wait_for("subscribed", 20s).has_value());
    ASSERT_TRUE(stderr_has("INFO_LOCK_TIMEOUT: ", 20s));
  }
  EXPECT_TRUE(eventually([&] {
    auto info = store::read_info(perch);
    return info && info->viewer_count == 1u && info->driven_by == "taker";
  }, 30s)) << "the record did not follow once the lock was free";
  spawner->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(viewer->wait_for("exit", 20s).has_value());
}

// What one client read of a session up to its "exit": the output's sequence numbers and bytes, and the
// messages of the errors among it.
struct ReadToExit {
  bool exited = false;
  std::vector<std::string> errors;
  std::vector<uint64_t> seqs;
  size_t bytes = 0;  // NUL bytes
  bool contiguous_from_zero = true;
};

ReadToExit read_to_exit(TestClient& c, uint64_t sid, std::chrono::milliseconds limit) {
  ReadToExit out;
  // What came before the reply the client waited for ("spawned") first.
  std::deque<Envelope> early = std::move(c.seen);
  c.seen.clear();
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::optional<Envelope> e;
    if (!early.empty()) {
      e = std::move(early.front());
      early.pop_front();
    } else {
      e = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    if (!e) break;
    if (e->kind == "exit") {
      out.exited = true;
      break;
    }
    if (e->kind == "error") {
      out.errors.push_back(e->payload.value("message", std::string()));
      break;  // refused: nothing follows
    }
    if (e->kind != "output" || e->payload.value("session_id", uint64_t{0}) != sid) continue;
    const uint64_t seq = e->payload.value("seq", uint64_t{0});
    out.contiguous_from_zero &= seq == out.seqs.size();
    out.seqs.push_back(seq);
    // The child's output is NUL bytes; the terminal's echo of the input that started it is not counted.
    const auto data = json::b64_decode(e->payload.value("data_b64", std::string()));
    if (data) out.bytes += static_cast<size_t>(std::count(data->begin(), data->end(), uint8_t{0}));
  }
  return out;
}

// Output frames a client reads after its "exit" and before a "sessions" reply that no longer lists the
// session: a session is listed until every "exit" went out, so those are all its pumps wrote after "exit".
size_t output_after_exit(TestClient& c, uint64_t sid) {
  size_t outputs = 0;
  for (int round = 0; round < 1500; ++round) {
    c.send("sessions");
    bool listed = false;
    for (;;) {
      auto e = c.next(30s);
      if (!e) return outputs + 1000000;  // nothing answered: count it as a failure
      if (e->kind == "output") ++outputs;
      if (e->kind != "sessions-reply") continue;
      for (const auto& s : e->payload["sessions"]) listed |= s.value("session_id", uint64_t{0}) == sid;
      break;
    }
    if (!listed) return outputs;
    std::this_thread::sleep_for(20ms);
  }
  return outputs + 1000000;
}

// A child that has ended while its output still drains to a controller that reads nothing: while the session
// is listed, every subscriber gets its replay and then "exit"; no subscriber, the controller included once it
// reads, gets output after its "exit"; and the session leaves the list once every "exit" went out.
TEST_F(SessionGuardTest, ASubscriberWhileTheOutputDrainsGetsItsReplayThenExit) {
  constexpr size_t kOutput = 1000000;  // more than the controller's socket holds
  // The child prints once told to, so that its controller has read nothing of it by its "spawned".
  auto [stalled, sid, pid] = stalled_controller(fmt::format("read line; head -c {} /dev/zero; exit 3", kOutput));
  ASSERT_GT(pid, 0);
  stalled->send("input", input_payload(sid, "go\n"));
  // From here on the controller reads nothing. Once the child is reaped while the session is still listed,
  // its output is drained to the subscribers and their "exit" is on its way. A busy machine takes its time
  // to push a megabyte through a terminal.
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 120s));
  auto watcher = client();
  bool listed = false;
  for (const auto& s : sessions(*watcher)) listed |= s.value("session_id", uint64_t{0}) == sid;
  ASSERT_TRUE(listed) << "the session left the list while its controller had output to take";

  // 40 subscribers in two waves, each wave within the viewer cap; a viewer done with it unsubscribes.
  constexpr int kLate = 40;
  constexpr int kWave = 20;
  int served = 0;
  for (int wave = 0; wave < kLate / kWave; ++wave) {
    std::vector<std::unique_ptr<TestClient>> late;
    for (int i = 0; i < kWave; ++i) {
      late.push_back(client());
      late.back()->send("subscribe", subscribe_payload(sid, 0, "viewer"));
    }
    for (int i = 0; i < kWave; ++i) {
      SCOPED_TRACE(wave * kWave + i);
      const ReadToExit got = read_to_exit(*late[i], sid, 60s);
      EXPECT_TRUE(got.errors.empty()) << got.errors.front();
      EXPECT_TRUE(got.exited) << "no \"exit\" after " << got.seqs.size() << " output frames"
                              << (late[i]->closed() ? ", the connection closed" : "");
      EXPECT_TRUE(got.contiguous_from_zero);
      EXPECT_EQ(got.bytes, kOutput) << "the replay was not whole before \"exit\"";
      served += got.exited && got.bytes == kOutput;
      late[i]->send("unsubscribe", Value({{"session_id", sid}}));
      sessions(*late[i]);  // answered once the unsubscribe was done
    }
  }
  EXPECT_EQ(served, kLate);
  // Still listed: the controller's "exit" has not gone out.
  listed = false;
  for (const auto& s : sessions(*watcher)) listed |= s.value("session_id", uint64_t{0}) == sid;
  EXPECT_TRUE(listed);

  // The controller reads again: everything queued for it, then "exit", and nothing after it.
  const ReadToExit controller = read_to_exit(*stalled, sid, 60s);
  EXPECT_TRUE(controller.exited);
  EXPECT_TRUE(controller.contiguous_from_zero);
  EXPECT_EQ(controller.bytes, kOutput);
  EXPECT_EQ(output_after_exit(*stalled, sid), 0u) << "output frames came after \"exit\"";
  EXPECT_TRUE(session_gone(*watcher, sid));
}

// "exit" goes to each subscriber on its own: a controller that stopped reading holds its own for up to its send
// timeout, never a viewer's.
TEST_F(SessionGuardTest, AControllerThatStoppedReadingHoldsBackNoViewersExit) {
  // Enough output to fill the controller's socket, little enough for the viewer to keep up with on a busy
  // machine; then the child waits for a line.
  auto [stalled, sid, pid] = stalled_controller("head -c 1000000 /dev/zero; read line; exit 3");
  ASSERT_GT(pid, 0);
  // From here on the controller reads nothing; it still sends.
  auto viewer = client();
  viewer->send("subscribe", subscribe_payload(sid, 0, "viewer"));
  ASSERT_TRUE(viewer->wait_for("subscribed").has_value());
  stalled->send("input", input_payload(sid, "go\n"));
  // Behind the controller it would wait out the 120 s.
  EXPECT_TRUE(viewer->wait_for("exit", 60s).has_value()) << "the viewer's \"exit\" waited behind the controller";
  stalled.reset();
  EXPECT_TRUE(session_gone(*viewer, sid));
}

// A translation binary that stops reading costs only its own session: the client typing into it, another
// client's acknowledged input and a "kill" are all answered, and the kill ends the session.
TEST_F(SessionGuardTest, ATranslatorThatStopsReadingWedgesNoClient) {
  env_set("KIV_INJECT_COMMIT_DEADLINE_MS", "600000");  // the worker keeps waiting for a commit meanwhile
  auto typist = client();
  Value p = spawn_payload("stty raw -echo; echo READY; exec cat >/dev/null", 24, 80, "agent-deaf");
  p["translation_binary"] = std::string(KIV_FAKE_TRANSLATOR);
  const uint64_t sid = spawn(*typist, p);
  ASSERT_TRUE(typist->output_until(sid, "READY")) << typist->text();
  typist->send("endpoint-input", Value({{"endpoint", "agent-deaf"}, {"data_b64", json::b64_encode("!hang")}}));
  ASSERT_TRUE(typist->wait_for("endpoint-injected").has_value());
  ASSERT_TRUE(stderr_has("FAKE_TRANSLATOR hanging"));

  // Every input tells the binary a line; 6,000 of them fill its stdin several times over. A wedged broker stops
  // reading them: the sends then fail at their time limit instead of hanging the test.
  timeval limit{20, 0};
  ASSERT_EQ(::setsockopt(typist->fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  int sent = 0;
  for (; sent < 6000; ++sent) {
    const std::string frame = framed(*ipc::encode_frame_body(ipc::envelope_new("input", input_payload(sid, "x"))));
    if (::send(typist->fd(), frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
  }
  ASSERT_EQ(sent, 6000) << "the broker stopped reading the typist's inputs";
  typist->send("sessions");
  EXPECT_TRUE(typist->wait_for("sessions-reply").has_value()) << "the typist got no answer";

  auto other = client();
  other->send("input", input_payload(sid, "y", 7, true));
  EXPECT_TRUE(other->wait_for("applied").has_value()) << "another client's input got no answer";

  typist->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(typist->wait_for("exit").has_value()) << "kill did not end the session";
  EXPECT_TRUE(session_gone(*other, sid));

  // Nor does the binary outlive its session, though it ignores SIGTERM.
  const std::string err = captured_stderr();
  const size_t at = err.find("FAKE_TRANSLATOR pid=");
  ASSERT_NE(at, std::string::npos);
  const pid_t pid = static_cast<pid_t>(std::stol(err.substr(at + std::string_view("FAKE_TRANSLATOR pid=").size())));
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 20s))
      << "the translator outlived its session";
}

// The descriptors of this process that are pty masters.
size_t pty_masters() {
  size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == "/dev/ptmx") ++n;
  }
  return n;
}

// A process the child left behind, in a session of its own, keeps writing to the terminal: once the child is
// killed the terminal is closed under it (its next write fails) and the broker gives the console's
// descriptors back.
TEST_F(SessionGuardTest, ProcessesThatOutliveTheChildLoseTheTerminal) {
  const auto lost = dir_ / "lost";
  const size_t masters_before = pty_masters();
  auto c = client();
  const uint64_t sid = spawn(*c, spawn_payload(fmt::format(
      "setsid sh -c 'while /bin/echo tick; do sleep 0.02; done; touch {}' & sleep 0.2; echo READY; exec sleep 100",
      lost.string())));
  ASSERT_TRUE(c->output_until(sid, "READY")) << c->text();
  c->send("kill", Value({{"session_id", sid}}));
  ASSERT_TRUE(c->wait_for("exit").has_value());
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(lost); })) << "the left-behind process kept the terminal";
  EXPECT_TRUE(session_gone(*c, sid));
  // Other tests' sessions may end meanwhile, never start: at most as many masters as before.
  EXPECT_TRUE(eventually([&] { return pty_masters() <= masters_before; })) << pty_masters() << " masters open";
}

// Strings that the system calls would cut at a NUL, an environment key that would set another variable, and a
// field given twice: each refused, and nothing started.
TEST_F(SessionGuardTest, UnfitSpawnTextsAndRepeatedFieldsAreRefused) {
  const std::string sh = R"("program":"/bin/sh","rows":24,"cols":80)";
  struct Case {
    std::string kind;
    std::string payload;
    std::string error;
  } cases[] = {
      {"spawn", R"({"program":"/bin/echo\u0000-nope","rows":24,"cols":80})",
       "spawn failed: program contains a NUL character"},
      {"spawn", "{" + sh + R"(,"args":["-c","echo A\u0000; echo B"]})",
       "spawn failed: argument 1 contains a NUL character"},
      {"spawn", "{" + sh + R"(,"cwd":"/tmp\u0000/nope"})", "spawn failed: cwd contains a NUL character"},
      {"spawn", "{" + sh + R"(,"env":{"A\u0000B":"C"}})",
       R"(spawn failed: environment key "A\0B" contains a NUL character)"},
      {"spawn", "{" + sh + R"(,"env":{"A=B":"C"}})", R"(spawn failed: environment key "A=B" contains "=")"},
      {"spawn", "{" + sh + R"(,"env":{"A":"B\u0000C"}})",
       R"(spawn failed: environment value of "A" contains a NUL character)"},
      {"spawn", "{" + sh + R"(,"translation_binary":"/bin/cat\u0000x"})",
       "spawn failed: translation_binary contains a NUL character"},
      {"spawn", "{" + sh + R"(,"program":"/bin/echo"})", "bad spawn payload: duplicate field `program`"},
      {"kill", R"({"session_id":1,"session_id":2})", "bad kill payload: duplicate field `session_id`"},
      {"subscribe", R"({"session_id":1,"from_seq":0,"intent":"viewer","intent":"take"})",
       "bad subscribe payload: duplicate field `intent`"},
      // Inside a member too, where a map or a generic value would keep the last copy.
      {"spawn", "{" + sh + R"(,"env":{"A":"first","A":"second"}})", "bad spawn payload: duplicate field `A`"},
      {"net-dial", R"({"addr":{"id":"aa","id":"bb"},"op_id":1})", "bad net-dial payload: duplicate field `id`"},
      {"net-dial", R"({"addr":{"id":"aa","addrs":[{"ip":"127.0.0.1","ip":"::1"}]}})",
       "bad net-dial payload: duplicate field `ip`"},
      {"pair-join", R"({"subnet":"s","code":"1","responder_addr":{"id":"a","x":{"k":1,"k":2}}})",
       "bad pair-join payload: duplicate field `k`"},
  };
  auto c = client();
  for (const auto& k : cases) {
    c->send_raw(framed(R"({"protocol_version":1,"kind":")" + k.kind + R"(","payload":)" + k.payload + "}"));
    EXPECT_EQ(c->error_text(), k.error) << k.payload;
  }
  EXPECT_TRUE(sessions(*c).empty()) << "a refused spawn started a session";
  for (const auto& e : c->seen) EXPECT_NE(e.kind, "spawned") << e.payload;
}

}  // namespace
}  // namespace kiv::broker::testing
