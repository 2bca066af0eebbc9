// A scenario that kills the process: in a child process (a death test), the harness reports the running
// scenarios and the output they had written, then the process dies of the same signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kiv/base/diag.hpp"
#include "kiv/json/value.hpp"
#include "scenarios/check.hpp"
#include "scenarios/harness.hpp"
#include "scenarios/scenario_rows.hpp"

namespace kiv::scenarios {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

std::atomic<bool> g_bystander_running{false};

void wait_for_bystander() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_bystander_running.load()) {
    if (std::chrono::steady_clock::now() > deadline) fail("the bystander never started");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs until the process dies (bounded all the same).
void bystander() {
  diag_line("bystander-was-here");
  g_bystander_running = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void segfaults() {
  wait_for_bystander();
  diag_line("about-to-fault");
  ::raise(SIGSEGV);
}

void aborts() {
  diag_line("about-to-abort \xff\xc3\xa9");  // a stray byte and an é, for the JSON report
  std::abort();
}

void does_nothing() {}

using test_rows::row;

// Runs the table with the report on this process's stderr (which the death test reads), with stdout and
// stderr captured as usual, and ends the process when the run does.
void run_to_stderr(std::span<const Scenario> table, std::vector<std::string> args) {
  std::string error;
  auto options = parse_options(args, error);
  if (!options) std::_Exit(100);
  const int report = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::_Exit(run_harness(table, *options, report));
}

class FatalSignal : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalSignal, ReportsTheRunningScenariosAndTheirCapturedOutput) {
  const Scenario table[] = {row("passes", does_nothing), row("segfaults", segfaults), row("bystander", bystander)};
  EXPECT_EXIT(run_to_stderr(table, {"--test-threads", "3"}), ::testing::KilledBySignal(SIGSEGV),
              AllOf(HasSubstr("running 3 scenarios\n"), HasSubstr("\nfatal signal SIGSEGV while running: "),
                    HasSubstr("segfaults"), HasSubstr("bystander"),
                    HasSubstr("captured output:\n"), HasSubstr("about-to-fault\n"),
                    HasSubstr("bystander-was-here\n")));
}

TEST_F(FatalSignal, AbortIsReportedAndNoCaptureStillNamesTheScenario) {
  const Scenario table[] = {row("aborts", aborts)};
  EXPECT_EXIT(run_to_stderr(table, {}), ::testing::KilledBySignal(SIGABRT),
              AllOf(HasSubstr("\nfatal signal SIGABRT while running: aborts\ncaptured output:\nabout-to-abort ")));
  EXPECT_EXIT(run_to_stderr(table, {"--nocapture"}), ::testing::KilledBySignal(SIGABRT),
              AllOf(HasSubstr("about-to-abort "), HasSubstr("\nfatal signal SIGABRT while running: aborts\n"),
                    Not(HasSubstr("captured output:"))));
}

// The JSON report's last line is one object naming the signal, the scenario and its output.
MATCHER(EndsWithTheCrashObject, "") {
  const std::string text = arg;
  const size_t start = text.rfind("\n{", text.size() - 2);
  if (start == std::string::npos) return false;
  auto v = json::parse(std::string_view(text).substr(start + 1));
  if (!v) {
    *result_listener << "not JSON: " << v.error();
    return false;
  }
  return (*v)["event"] == "crashed" && (*v)["signal"] == "SIGABRT" && (*v)["running"] == json::Value::array({"aborts"}) &&
         (*v)["output"] == "about-to-abort \uFFFD\u00e9\n";
}

TEST_F(FatalSignal, JsonFormatReportsTheCrashAsOneObject) {
  const Scenario table[] = {row("aborts", aborts)};
  EXPECT_EXIT(run_to_stderr(table, {"--format", "json"}), ::testing::KilledBySignal(SIGABRT),
              EndsWithTheCrashObject());
}

}  // namespace
}  // namespace kiv::scenarios
