#include "kiv/store/info.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kiv/platform/file_lock.hpp"
#include "kiv/platform/process.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

class Info : public testing::TempHomeTest {
 protected:
  fs::path perch() {
    fs::path dir = home() / "owlery" / "b-agent";
    fs::create_directories(dir);
    return dir;
  }
};

TEST_F(Info, NewRecordIsWrittenCompactWithFiveKeys) {
  auto dir = perch();
  ASSERT_TRUE(write_info(dir, InfoJson::make("b-agent", "now", 512, "sess", "ready_agent")));
  EXPECT_EQ(read_file(dir / "info.json"),
            R"({"id":"b-agent","started":"now","pid":512,"session_id":"sess","state":"ready_agent"})");
  EXPECT_EQ(read_info(dir), InfoJson::make("b-agent", "now", 512, "sess", "ready_agent"));
}

TEST_F(Info, WriteNeedsTheDirectory) {
  auto r = write_info(home() / "nowhere", InfoJson::make("x", "now", 1, "s", "ready_agent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
}

TEST(InfoJsonReading, PidFormsAndRefusals) {
  const std::string head = R"({"id":"a","started":"s","session_id":"x","state":"st","pid":)";
  struct Case {
    std::string pid;
    std::optional<PidValue> expect;
  } cases[] = {
      {"512", PidValue{PidNum{512}}},
      {R"("512")", PidValue{PidText{"512"}}},
      {"4294967295", PidValue{PidNum{4294967295u}}},
      {R"("not a number")", PidValue{PidText{"not a number"}}},
      {"-1", {}},
      {"4294967296", {}},
      {"42.0", {}},
      {"-0", {}},
      {"true", {}},
      {"null", {}},
      {"[1]", {}},
  };
  for (const auto& c : cases) {
    auto r = info_from_text(head + c.pid + "}");
    if (c.expect) {
      ASSERT_TRUE(r.has_value()) << c.pid << ": " << r.error();
      EXPECT_EQ(r->pid, *c.expect) << c.pid;
      // A record is written back with the pid in the form it was read.
      auto written = kiv::json::write_compact(kiv::json::to_value(*r));
      EXPECT_NE(written->find("\"pid\":" + c.pid), std::string::npos) << c.pid;
    } else {
      ASSERT_FALSE(r.has_value()) << c.pid;
      EXPECT_EQ(r.error(), "data did not match any variant of untagged enum PidValue") << c.pid;
    }
  }
}

TEST(InfoJsonReading, RecordShapes) {
  const std::string base = R"("id":"a","started":"s","pid":1,"session_id":"x","state":"st")";
  const std::string nulls10 = "null,null,null,null,null,null,null,null,null,null";
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  } cases[] = {
      {"parent_pid as number", "{" + base + R"(,"parent_pid":7})", true},
      {"parent_pid as string", "{" + base + R"(,"parent_pid":"7"})", false},
      {"duplicate id", "{" + base + R"(,"id":"b"})", false},
      {"missing state", R"({"id":"a","started":"s","pid":1,"session_id":"x"})", false},
      {"null optional", "{" + base + R"(,"cwd":null})", true},
      {"unknown key twice", "{" + base + R"(,"zz":1,"zz":2})", true},
      {"trailing text", "{" + base + "} x", false},
      {"psyche error object", "{" + base + R"(,"psyche_host_error":{"reason":"r","ts":"t","attempts":2}})", true},
      {"psyche error positional", "{" + base + R"(,"psyche_host_error":["r","t",2]})", true},
      {"psyche error short", "{" + base + R"(,"psyche_host_error":["r","t"]})", false},
      {"nine positional", R"(["a","s",1,"x","st",null,null,null,null])", true},
      {"eight positional", R"(["a","s",1,"x","st",null,null,null])", false},
      {"twenty positional", R"(["a","s",1,"x","st",null,null,null,null,)" + nulls10 + R"(,true])", true},
      {"twenty-one positional", R"(["a","s",1,"x","st",null,null,null,null,)" + nulls10 + R"(,true,1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(info_from_text(c.text).has_value(), c.readable) << c.what;
}

TEST_F(Info, SettersChangeOneFieldAndNeverWriteFalseOrZero) {
  auto dir = perch();
  write_file(dir / "info.json", R"({"id":"b-agent","started":"now","pid":1,"session_id":"s","state":"ready_agent",)"
                                R"("input_backpressure":false,"viewer_count":0})");
  struct Step {
    std::function<IoResult<void>()> set;
    std::string expect_tail;
  } steps[] = {
      {[&] { return set_viewer_count(dir, 3); }, R"(,"viewer_count":3,"input_backpressure":false})"},
      {[&] { return set_input_backpressure(dir, false); }, R"(,"viewer_count":3})"},
      {[&] { return set_input_backpressure(dir, true); }, R"(,"viewer_count":3,"input_backpressure":true})"},
      {[&] { return set_driven_by(dir, "ctl"); }, R"(,"driven_by":"ctl","viewer_count":3,"input_backpressure":true})"},
      {[&] { return set_viewer_count(dir, 0); }, R"(,"driven_by":"ctl","input_backpressure":true})"},
      {[&] { return set_driven_by(dir, std::nullopt); }, R"(,"input_backpressure":true})"},
  };
  const std::string head = R"({"id":"b-agent","started":"now","pid":1,"session_id":"s","state":"ready_agent")";
  for (const auto& s : steps) {
    ASSERT_TRUE(s.set());
    EXPECT_EQ(read_file(dir / "info.json"), head + s.expect_tail);
  }
}

TEST_F(Info, UpdateDropsUnknownKeysAndNullsAndRestoresTheOrder) {
  auto dir = perch();
  write_file(dir / "info.json", R"({"extra":{"x":1},"state":"st","cwd":null,"pid":"77","session_id":"s",)"
                                R"("status":"online","started":"t","id":"b-agent","home_subnet":"lab"})");
  ASSERT_TRUE(set_viewer_count(dir, 2));
  EXPECT_EQ(read_file(dir / "info.json"), R"({"id":"b-agent","started":"t","pid":"77","session_id":"s","state":"st",)"
                                          R"("status":"online","viewer_count":2,"home_subnet":"lab"})");
}

TEST_F(Info, UpdateWithoutARecordFailsAndLeavesOnlyTheLockFile) {
  auto dir = perch();
  auto r = set_viewer_count(dir, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(r.error().message, "info.json absent or unreadable");
  EXPECT_EQ(testing::dir_names(dir), std::vector<std::string>{".info.lock"});
  EXPECT_EQ(fs::file_size(dir / ".info.lock"), 0u);

  auto missing = set_viewer_count(home() / "no-such-perch", 1);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(home() / "no-such-perch"));
}

TEST_F(Info, UnreadableRecordIsNeverOverwrittenButStillGivesItsStatus) {
  auto dir = perch();
  const std::string text =
      R"({"id":"a","id":"b","started":"s","pid":1,"session_id":"x","state":"st","status":"online"})";
  write_file(dir / "info.json", text);
  EXPECT_FALSE(set_driven_by(dir, "x"));
  EXPECT_EQ(read_file(dir / "info.json"), text);
  EXPECT_FALSE(read_info(dir).has_value());
  EXPECT_EQ(read_status(dir), "online");
}

TEST_F(Info, ConcurrentUpdatesFromThreadsAndAProcessAllLand) {
  auto dir = perch();
  ASSERT_TRUE(write_info(dir, InfoJson::make("b-agent", "now", 1, "s", "ready_agent")));
  constexpr int kRounds = 60;
  // The child is forked before any thread starts, then all three update different fields at once.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(go[1]);
    (void)::read(go[0], &c, 1);
    int bad = 0;
    for (int i = 0; i < kRounds; ++i) bad += set_input_backpressure(dir, i % 2 == 0) ? 0 : 1;
    bad += set_input_backpressure(dir, true) ? 0 : 1;
    ::_exit(bad == 0 ? 0 : 1);
  }
  ::close(go[0]);
  std::atomic<int> bad{0};
  std::thread viewers([&] {
    for (uint32_t i = 1; i <= kRounds; ++i) bad += set_viewer_count(dir, i) ? 0 : 1;
  });
  std::thread drivers([&] {
    for (int i = 1; i <= kRounds; ++i) bad += set_driven_by(dir, fmt::format("d{}", i)) ? 0 : 1;
  });
  ::close(go[1]);
  viewers.join();
  drivers.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0);
  auto r = read_info(dir);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->viewer_count, static_cast<uint32_t>(kRounds));
  EXPECT_EQ(r->driven_by, fmt::format("d{}", kRounds));
  EXPECT_EQ(r->input_backpressure, true);
}

// A writer in another process that takes turn after turn gives the lock back only for the instant between two
// of them: a waiter that gave up after the lock's limit would lose its update to writers that never sit on it.
TEST_F(Info, AnUpdateLandsBesideAProcessWritingTurnAfterTurnForLongerThanTheLockLimit) {
  auto dir = perch();
  ASSERT_TRUE(write_info(dir, InfoJson::make("b-agent", "now", 1, "s", "ready_agent")));
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(started[0]);
    const auto until = std::chrono::steady_clock::now() + 2 * platform::kFileLockWait;
    bool told = false;
    for (uint32_t i = 1; std::chrono::steady_clock::now() < until; ++i) {
      if (!set_viewer_count(dir, i)) ::_exit(1);
      if (!told) told = ::write(started[1], "x", 1) == 1;
    }
    ::_exit(0);
  }
  ::close(started[1]);
  char c;
  ASSERT_EQ(::read(started[0], &c, 1), 1);  // the child's turns have begun
  ::close(started[0]);
  auto landed = set_driven_by(dir, "beside");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(landed) << landed.error().message;
  auto r = read_info(dir);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->driven_by, "beside");
}

TEST_F(Info, AgentAliveByStatusThenByPid) {
  const uint32_t me = platform::current_pid();
  struct Case {
    const char* what;
    std::optional<std::string> info;  // none: no info.json
    uint32_t pid;
    bool alive;
  } cases[] = {
      {"online with pid 0", R"({"status":"online"})", 0, true},
      {"offline with a live pid", R"({"status":"offline"})", me, false},
      {"ONLINE is not online", R"({"status":"ONLINE"})", me, false},
      {"empty status", R"({"status":""})", me, false},
      {"no status, live pid", R"({"id":"x"})", me, true},
      {"no status, pid 0", R"({"id":"x"})", 0, false},
      {"status not a string", R"({"status":1})", me, true},
      {"not JSON", "{", me, true},
      {"no info.json, live pid", {}, me, true},
      {"no info.json, pid 0", {}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string name = fmt::format("agent{}", n++);
    fs::create_directories(home() / "base" / name);
    if (c.info) write_file(home() / "base" / name / "info.json", *c.info);
    EXPECT_EQ(agent_alive(name, c.pid, home() / "base"), c.alive) << c.what;
  }
  EXPECT_EQ(agent_alive("a/b", me, home() / "base"), true);  // no perch: the pid decides
}

TEST(PidAlive, ZeroOwnAndOutOfRange) {
  EXPECT_FALSE(pid_alive(0));
  EXPECT_TRUE(pid_alive(platform::current_pid()));
  EXPECT_FALSE(pid_alive(4294967295u));
}

}  // namespace
}  // namespace kiv::store
