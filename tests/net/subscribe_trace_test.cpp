// The wedge-trace lines of a stream subscription. The trace switch is read once per process, so without it
// the test runs itself again in a child process that has it on.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"

#include "frame_sink.hpp"

#include "kiv/base/diag.hpp"
#include "kiv/net/net_host.hpp"
#include "support/eventually.hpp"
#include "support/fd_text.hpp"

// Runs one test that plays two parts, depending on whether the wedge trace is on in this process.
// With it off, the test starts its own binary through `run_traced_child` and judges the child by
// its exit status and its printed summary. With it on, it loops a finished stream back to the same
// host, subscribes to it with and without a caller's counter, and matches the captured stderr
// against the expected lines in order.
extern char** environ;

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// Runs this test binary on `filter` with KIV_WEDGE_TRACE set; its exit status and what it printed.
std::pair<int, std::string> run_traced_child(const std::string& filter) {
  // An unnamed file rather than a pipe: the parent reads only after the child has ended, and a
  // full pipe would block the child before that.
  int out = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  std::vector<std::string> env_text{"KIV_WEDGE_TRACE=1"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("KIV_WEDGE_TRACE=", 0) != 0) env_text.emplace_back(*e);
  // The pointers go into the strings of `env_text`, so they are taken only once it has stopped
  // growing; a later push could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies on 1 and 2 survive the exec while `out` itself closes, and they share one file
  // offset, so neither output overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  int status = -1;
  // With WNOHANG, waitpid gives 0 while the child still runs, so any other result ends the
  // polling.
  if (rc == 0 && !testing_support::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 120s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the traced child did not end";
  }
  std::string text = testing_support::read_whole_fd(out);
  ::close(out);
  // A child ended by a signal has no exit status and gives -1, which the caller's check for 0
  // rejects.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(SubscribeStreamTrace, WritesBothLinesWithTheCallersCounter) {
  if (!wedge_trace_enabled()) {
    auto [status, text] = run_traced_child("SubscribeStreamTrace.WritesBothLinesWithTheCallersCounter");
    EXPECT_EQ(status, 0) << text;
    // A filter that matches no test can also exit with 0, so the summary must show that one test
    // ran.
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << text;
    return;
  }
  auto started = start_net_host(NetHostConfig{});
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr host = *started;
  auto sid = host->open_stream(host->dial_loopback().first);
  ASSERT_TRUE(sid);
  const uint8_t bytes[] = {'h', 'i'};
  ASSERT_TRUE(host->send_stream(*sid, bytes, true));
  ASSERT_TRUE(testing_support::eventually([&] {
    auto list = host->list_streams();
    return std::any_of(list.begin(), list.end(), [](const auto& s) { return s.stream_id == 1 && s.finished; });
  })) << "the looped-back stream did not finish";

  // A value other than zero, so that `drain_appends=7` can only come from this counter; the
  // subscription without one must print 0.
  std::atomic<uint64_t> drain_appends{7};
  FrameSink sub;
  std::string text;
  {
    testing_support::StderrCapture err;
    EXPECT_FALSE(host->subscribe_stream(99, sub.writer, 0, &drain_appends));
    ASSERT_TRUE(host->subscribe_stream(1, sub.writer, 0, &drain_appends));
    ASSERT_TRUE(host->subscribe_stream(1, sub.writer, 0));
    text = err.text();
  }
  // The pump the first subscription starts names its live sends from its own thread, among these lines.
  const std::string pump = "(?:WEDGE_TRACE c3: stream=1 live-send [^\n]*\n)*";
  // The search lets other output stand before and after this block, but between its four lines
  // only the pump's.
  const std::regex lines(
      "WEDGE_TRACE subscribe_stream stream=1 streams_lock_wait_us=[0-9]+ drain_appends=7 stream_appends=[1-9][0-9]*\n" +
      pump +
      "WEDGE_TRACE subscribe_stream stream=1 streamlog_log_lock_wait_us=[0-9]+ attach_us=[0-9]+ "
      "stream_append_wait_total_us=[0-9]+ stream_append_wait_max_us=[0-9]+\n" +
      pump +
      "WEDGE_TRACE subscribe_stream stream=1 streams_lock_wait_us=[0-9]+ drain_appends=0 stream_appends=[1-9][0-9]*\n" +
      pump +
      "WEDGE_TRACE subscribe_stream stream=1 streamlog_log_lock_wait_us=[0-9]+ attach_us=[0-9]+ "
      "stream_append_wait_total_us=[0-9]+ stream_append_wait_max_us=[0-9]+\n");
  EXPECT_TRUE(std::regex_search(text, lines)) << text;
  EXPECT_EQ(text.find("stream=99"), std::string::npos) << "a missing stream writes no line";
}

}  // namespace
}  // namespace kiv::net
