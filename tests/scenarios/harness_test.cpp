// The harness in this process, over a table of its own: verdicts, failure reports, capture, exit status, and
// the process-wide data home and names.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/io_error.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/wan/funnel.hpp"
#include "scenarios/check.hpp"
#include "scenarios/harness.hpp"
#include "scenarios/scenario_rows.hpp"
#include "scenarios/harness_watch.hpp"
#include "scenarios/home.hpp"
#include "support/fd_text.hpp"
#include "support/temp_dir.hpp"

namespace kiv::scenarios {
namespace {

using wan::WanOutcome;

void passes() {}
// The third argument ends up after "failed: " in the report's first line. texts_differ passes
// none, so its report stops at "failed" with no colon.
void lists_differ() {
  assert_eq(std::vector<WanOutcome>{WanOutcome::Spooled, WanOutcome::Duplicate},
            std::vector<WanOutcome>{WanOutcome::Spooled}, "two distinct ops land, the replay dedups");
}
void texts_differ() { assert_eq(std::string("msg"), std::string("user-msg")); }
// The label goes in front of the error's own text, giving "peek: database is locked". An empty
// optional carries no error, so optional_empty reports its label alone.
void result_fails() {
  expect(std::expected<int, IoError>(std::unexpected(IoError::other("database is locked"))), "peek");
}
void optional_empty() { expect(std::optional<std::string>(), "the forged row spooled"); }
void explicit_failure() { fail("eof before the first delivery"); }
// The harness has to turn a broken invariant into an ordinary failure of this one scenario,
// because the run shares its process with the tests.
void invariant_breaks() { kiv::broken_invariant("effect journal lock poisoned"); }
// Writes before it fails, so there is captured output for the failure report to carry.
void noisy_failure() {
  diag_line("noise-from-the-failing-one");
  fail("x");
}
void noisy_pass() { diag_line("noise-from-the-passing-one"); }

// Two scenarios that can only both pass when they run at the same time.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never lowered, so the rendezvous proves something only the first time both
  // scenarios run in a process.
  int arrived = 0;
  void meet() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting releases mu, which lets the other scenario in. The first to arrive sleeps at a count
    // of 1; the second makes it 2, wakes the first and passes straight through. The time limit
    // makes a serial run fail instead of hang.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 2; })) fail("ran alone");
  }
};
Rendezvous rendezvous;
void meets_a() { rendezvous.meet(); }
void meets_b() { rendezvous.meet(); }

using test_rows::row;

// One row passes and six fail, and the tests below depend on those counts. The names matter too,
// since filters match parts of them: "passes" is the only one without an underscore, and just two
// contain "fail".
const Scenario kTable[] = {
    row("passes", passes),
    row("lists_differ", lists_differ),
    row("texts_differ", texts_differ),
    row("result_fails", result_fails),
    row("optional_empty", optional_empty),
    row("explicit_failure", explicit_failure),
    row("invariant_breaks", invariant_breaks),
};

// What one run gave back: the harness's return value and everything it wrote to the report
// descriptor.
struct Report {
  int status;
  std::string text;
};

std::string read_all(int fd) { return testing_support::read_whole_fd(fd); }

// The report file of the run in progress, for scenarios that wait for a line of it.
int g_report_fd = -1;

// Parses args as a command line would be, runs the table in this process and returns the status
// with the report text. The default slow limit is long enough to keep slow notices out of runs
// that don't ask for them.
Report run(std::span<const Scenario> table, std::vector<std::string> args,
           std::chrono::milliseconds slow_after = std::chrono::seconds(60)) {
  std::string error;
  auto options = parse_options(args, error);
  EXPECT_TRUE(options.has_value()) << error;
  options->slow_after = slow_after;
  // O_TMPFILE creates a file without a name, so closing it is all the cleanup needed. It is opened
  // for reading as well because the report is read back through the same descriptor.
  int fd = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Set before the harness starts, since scenarios read it while run_harness is still going, and
  // put back to -1 once no run owns a report.
  g_report_fd = fd;
  Report r{run_harness(table, *options, fd), {}};
  g_report_fd = -1;
  r.text = read_all(fd);
  ::close(fd);
  return r;
}

// Passes once the report names it as slow.
void waits_to_be_called_slow() {
  // Polls the report of the run it belongs to and returns only after its own notice appears, so
  // the tests need not guess how long to sleep. The deadline turns a missing notice into a
  // failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto called_slow = [] {
    const std::string text = read_all(g_report_fd);
    // Accepts the plain line or the JSON event, so the same scenario serves every report format.
    return text.find("scenario waits_to_be_called_slow has been running for over") != std::string::npos ||
           text.find(R"("event":"timeout","name":"waits_to_be_called_slow")") != std::string::npos;
  };
  while (!called_slow()) {
    if (std::chrono::steady_clock::now() > deadline) fail("never reported as slow");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With three threads the scenarios may finish in varying order, so each block is searched for on
// its own. Only the closing tally has a fixed place, at the very end.
TEST(Harness, ReportsEachFailureAsItsKindDescribes) {
  auto r = run(kTable, {"--test-threads", "3"});
  EXPECT_EQ(r.status, 1);
  const char* expected[] = {
      "---- lists_differ ----\nassertion `left == right` failed: two distinct ops land, the replay dedups\n"
      "  left: [Spooled, Duplicate]\n right: [Spooled]\n",
      "---- texts_differ ----\nassertion `left == right` failed\n  left: \"msg\"\n right: \"user-msg\"\n",
      "---- result_fails ----\npeek: database is locked\n",
      "---- optional_empty ----\nthe forged row spooled\n",
      "---- explicit_failure ----\neof before the first delivery\n",
      "---- invariant_breaks ----\nbroken invariant: effect journal lock poisoned\n",
  };
  for (const char* e : expected) EXPECT_NE(r.text.find(e), std::string::npos) << e << "\nin:\n" << r.text;
  EXPECT_NE(r.text.find("scenario passes ... ok\n"), std::string::npos);
  EXPECT_NE(r.text.find("scenario invariant_breaks ... FAILED\n"), std::string::npos);
  EXPECT_TRUE(r.text.ends_with("\n1 passed, 6 failed\n")) << r.text;
}

// The status is 1 as soon as a selected scenario fails, and 0 otherwise, even when nothing was
// selected. For example, "--skip _" drops the six failing rows and leaves "passes", while
// "nothing" matches no row and still exits 0.
TEST(Harness, ExitStatusFollowsTheSelection) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* closing;
  };
  const Case cases[] = {
      {{"passes"}, 0, "1 passed, 0 failed"},
      {{"--exact", "passes"}, 0, "1 passed, 0 failed"},
      {{"fail"}, 1, "0 passed, 2 failed"},  // result_fails, explicit_failure
      {{"--skip", "_"}, 0, "1 passed, 0 failed"},
      {{"nothing"}, 0, "0 passed, 0 failed"},
  };
  for (const auto& c : cases) {
    auto r = run(kTable, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.text.find(c.closing), std::string::npos) << c.args[0] << "\n" << r.text;
  }
}

// A single thread keeps the two scenarios from writing at the same time, so the failure's block
// can be matched exactly. Output from the passing scenario must not show up anywhere.
TEST(Harness, CapturedOutputGoesWithTheFailureThatWroteIt) {
  const Scenario table[] = {row("noisy_failure", noisy_failure), row("noisy_pass", noisy_pass)};
  auto r = run(table, {"--test-threads", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.text.find("---- noisy_failure ----\nx\ncaptured output:\nnoise-from-the-failing-one\n"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.text.find("noise-from-the-passing-one"), std::string::npos) << r.text;
}

// No thread count is given, so the default must allow at least two at once. Run one after the
// other, meets_a would time out with "ran alone" and the status would be 1.
TEST(Harness, RunsScenariosAtTheSameTimeByDefault) {
  const Scenario table[] = {row("meets_a", meets_a), row("meets_b", meets_b)};
  auto r = run(table, {"--nocapture"});
  EXPECT_EQ(r.status, 0) << r.text;
}

// The report field holds the same text that the plain format prints under the scenario's heading.
// --exact leaves one row, hence the suite's count of one failure.
TEST(Harness, JsonReportCarriesTheFailureReport) {
  auto r = run(kTable, {"--format", "json", "--exact", "result_fails"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.text.find(R"({"type":"scenario","event":"failed","name":"result_fails","report":"peek: database is locked"})"),
      std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find(R"({"type":"suite","event":"failed","passed":0,"failed":1,"ignored":0})"), std::string::npos);
}

TEST(Harness, NamesAScenarioThatRunsLongerThanTheLimitOnce) {
  const Scenario table[] = {row("waits_to_be_called_slow", waits_to_be_called_slow), row("passes", passes)};
  for (const char* format : {"pretty", "terse"}) {
    // A status of 0 shows two things: the notice came while the scenario was still running, and
    // being slow does not count as failing.
    auto r = run(table, {"--format", format}, std::chrono::milliseconds(20));
    EXPECT_EQ(r.status, 0) << r.text;
    const std::string line = "scenario waits_to_be_called_slow has been running for over 20 milliseconds\n";
    const size_t at = r.text.find(line);
    EXPECT_NE(at, std::string::npos) << r.text;
    // Searching again from one past the first match finds any repeat of the notice.
    EXPECT_EQ(r.text.find(line, at + 1), std::string::npos) << r.text;
  }
  auto r = run(table, {"--format", "json"}, std::chrono::milliseconds(20));
  EXPECT_EQ(r.status, 0) << r.text;
  EXPECT_NE(r.text.find(R"({"type":"scenario","event":"timeout","name":"waits_to_be_called_slow"})"
                        "\n"),
            std::string::npos)
      << r.text;
}

// Whole seconds are worded in seconds, with a singular for one. 1500 milliseconds is not a whole
// number of seconds, so it keeps the smaller unit.
TEST(Harness, SlowLimitIsWordedInItsUnit) {
  EXPECT_EQ(describe_duration(std::chrono::seconds(60)), "60 seconds");
  EXPECT_EQ(describe_duration(std::chrono::seconds(1)), "1 second");
  EXPECT_EQ(describe_duration(std::chrono::milliseconds(1500)), "1500 milliseconds");
}

TEST(Home, ConcurrentScenariosShareOneDataHomeAndNamesNeverRepeat) {
  const testing_support::TempDir dir("kiv-home-test");
  const std::filesystem::path& tmp = dir.path();
  // Both variables must be settled before the first ensure_home call: the home is expected inside
  // this empty directory, and KIV_HOME must get its value from that call.
  env_set("TMPDIR", tmp.string());
  env_unset("KIV_HOME");

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([] { ensure_home(); });
  for (auto& t : threads) t.join();
  // A later call, after the threads are done, must not make a second home either.
  ensure_home();

  // Counts every entry in the directory, so a home left behind by a losing thread would show up
  // here.
  std::vector<std::filesystem::path> made(std::filesystem::directory_iterator(tmp), {});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(env_get("KIV_HOME"), made[0].string());
  EXPECT_TRUE(std::filesystem::is_directory(made[0]));

  // Declarators in one declaration are initialized left to right, so a is drawn before b. If a
  // ends in 7, b must end in 8, after the same prefix with the process id.
  const std::string a = uniq_name("ling"), b = uniq_name("ling");
  const std::string prefix = fmt::format("ling-{}-", platform::current_pid());
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  ASSERT_TRUE(b.starts_with(prefix)) << b;
  EXPECT_EQ(std::stoul(b.substr(prefix.size())), std::stoul(a.substr(prefix.size())) + 1);

  // The environment belongs to the whole process, so later tests must not inherit paths into this
  // test's directory.
  env_unset("TMPDIR");
  env_unset("KIV_HOME");
}

}  // namespace
}  // namespace kiv::scenarios
