#include "kiv/term/pty.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/term/reader.hpp"

namespace kiv::term {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DsrMatcherTest, CountsQueriesAcrossChunks) {
  struct Case {
    std::vector<Bytes> chunks;
    std::vector<uint64_t> counts;
  } cases[] = {
      {{{0x1B, 0x5B}, {0x36, 0x6E}}, {0, 1}},
      {{{0x1B, 0x1B, 0x5B, 0x36, 0x6E}}, {1}},
      {{{0x1B, 0x5B, 0x36, 0x1B, 0x5B, 0x36, 0x6E}}, {1}},
      {{{0x1B, 0x5B, 0x5B, 0x36, 0x6E}}, {0}},
      {{bytes("a\x1b[6nb\x1b[6n\x1b[6n")}, {3}},
      {{bytes("\x1b[6"), bytes("x"), bytes("n")}, {0, 0, 0}},
      {{bytes("\x1b"), bytes("["), bytes("6"), bytes("n\x1b[6n")}, {0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    DsrMatcher m;
    for (size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(count_dsr_queries(m, c.chunks[i]), c.counts[i]) << "chunk " << i;
  }
}

// A reader fed from a socket pair: the answers of a chunk are on the writer side before the sink sees it.
TEST(OutputReaderLoopTest, AnswersBeforeTheChunkReachesTheSink) {
  int out_pair[2], in_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair), 0);
  platform::OwnedFd console_out(out_pair[0]), child_out(out_pair[1]);
  platform::OwnedFd console_in(in_pair[0]), child_in(in_pair[1]);
  auto writer = std::make_shared<PtyWriter>(std::move(console_in));

  std::vector<std::pair<std::string, std::string>> seen;  // (chunk, answers readable at that moment)
  int child_in_fd = child_in.get();
  OutputSink sink = [&](std::span<const uint8_t> chunk) {
    std::string answers;
    char buf[256];
    ssize_t n = ::recv(child_in_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answers.assign(buf, static_cast<size_t>(n));
    seen.emplace_back(std::string(chunk.begin(), chunk.end()), answers);
  };
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto dsr = std::make_shared<std::atomic<uint64_t>>(0);
  auto total = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread t([&] { run_output_reader(PtyReader{std::move(console_out)}, writer, sink, stop, dsr, total); });

  // Each piece is read before the next is sent, so the reader sees them as two chunks.
  auto send_and_settle = [&](std::string_view s, uint64_t total_after) {
    ASSERT_EQ(::send(child_out.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (total->load() < total_after && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  };
  send_and_settle("x\x1b[", 3);
  send_and_settle("6n\x1b[6n", 9);
  child_out.reset();
  t.join();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "x\x1b[");
  EXPECT_EQ(seen[0].second, "");
  EXPECT_EQ(seen[1].first, "6n\x1b[6n");
  EXPECT_EQ(seen[1].second, "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(dsr->load(), 2u);
  EXPECT_EQ(total->load(), 9u);
}

// Collects a session's output until a text shows up or the deadline passes. Shared with the sink: the reader
// thread may still deliver a last chunk after the test has returned.
class Collector : public std::enable_shared_from_this<Collector> {
 public:
  OutputSink sink() {
    return [self = shared_from_this(), this](std::span<const uint8_t> chunk) {
      std::lock_guard lock(mu_);
      text_.append(chunk.begin(), chunk.end());
      cv_.notify_all();
    };
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

std::shared_ptr<PtySession> spawn_sh(const std::string& script, TermSize size = term_size(24, 80),
                                     std::map<std::string, std::string> env = {},
                                     std::optional<std::string> cwd = std::nullopt) {
  auto s = PtySession::spawn("/bin/sh", {"-c", script}, size, cwd, env);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : nullptr;
}

TEST(PtySessionTest, SizeEnvCwdAndExitCode) {
  auto s = spawn_sh("stty size; echo v=$KIV_TERM_PROBE; pwd; exit 3", term_size(33, 101),
                    {{"KIV_TERM_PROBE", "over"}}, "/tmp");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->pid().has_value());
  auto cp = std::make_shared<Collector>();
  Collector& c = *cp;
  auto reader = start_output_reader(*s, c.sink());
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(c.wait_for("/tmp")) << c.text();
  EXPECT_NE(c.text().find("33 101"), std::string::npos);
  EXPECT_NE(c.text().find("v=over"), std::string::npos);
  EXPECT_EQ(s->wait().value_or(0), 3u);
  s->kill();  // after the end: still no failure

  auto again = start_output_reader(*s, c.sink());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "the surface reader was already taken");
}

// The child leads a session of its own whose controlling terminal is the pty: /dev/tty opens, job control
// sees the pty's foreground group as its own, and it starts with no signal blocked and no standard one ignored
// (the C library keeps two real-time signals of its own ignored across the spawn). grep reads its own status:
// the shell's shows all signals blocked while it forks a command.
TEST(PtySessionTest, TheChildLeadsASessionOnThePty) {
  auto s = spawn_sh("test $$ = $(ps -o sid= -p $$) && echo LEADER; echo ok >/dev/tty && echo CTTY; "
                    "test $(ps -o tpgid= -p $$) = $(ps -o pgid= -p $$) && echo FOREGROUND; "
                    "grep -E '^Sig(Blk|Ign)' /proc/self/status; echo DONE");
  ASSERT_TRUE(s);
  auto cp = std::make_shared<Collector>();
  auto reader = start_output_reader(*s, cp->sink());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(cp->wait_for("DONE")) << cp->text();
  const std::string out = cp->text();
  for (const char* want : {"LEADER", "CTTY", "FOREGROUND", "SigBlk:\t0000000000000000"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
  const size_t ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << out;
  EXPECT_EQ(std::stoull(out.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << out;
  EXPECT_EQ(s->wait().value_or(99), 0u);
}

// A hang-up closes the console under a process the child left behind: its next write fails.
TEST(PtySessionTest, AHangUpClosesTheConsoleUnderWhatTheChildLeft) {
  auto s = spawn_sh("setsid sh -c 'sleep 0.3; while /bin/echo tick; do sleep 0.02; done; echo gone >&2' & "
                    "echo READY");
  ASSERT_TRUE(s);
  auto cp = std::make_shared<Collector>();
  auto reader = start_output_reader(*s, cp->sink());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(cp->wait_for("READY")) << cp->text();
  ASSERT_TRUE(s->wait().has_value());
  s->hang_up(std::chrono::seconds(2));
  EXPECT_TRUE(s->writer()->wait_reader_end(30s)) << "the reader went on";
  EXPECT_FALSE(s->write(std::vector<uint8_t>{'x'}).has_value());
  EXPECT_FALSE(s->resize(term_size(10, 10)).has_value());
}

TEST(PtySessionTest, InputResizeAndCursorAnswerReachTheChild) {
  auto s = spawn_sh(
      "trap 'stty size' WINCH; stty raw -echo; printf 'go\\033[6n'; "
      "dd bs=6 count=1 2>/dev/null | od -An -tx1; read line; echo got:$line; while :; do sleep 0.05; done");
  ASSERT_TRUE(s);
  auto cp = std::make_shared<Collector>();
  Collector& c = *cp;
  auto reader = start_output_reader(*s, c.sink());
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(c.wait_for("1b 5b 31 3b 31 52")) << c.text();
  EXPECT_EQ(reader->dsr_replies->load(), 1u);
  ASSERT_TRUE(s->write(bytes("abc\n")).has_value());
  EXPECT_TRUE(c.wait_for("got:abc")) << c.text();
  ASSERT_TRUE(s->resize(term_size(50, 132)).has_value());
  EXPECT_TRUE(c.wait_for("50 132")) << c.text();
  s->kill();
  EXPECT_EQ(s->wait().value_or(0), 128u + 9);
}

TEST(PtySessionTest, SpawnFailuresAreSynchronous) {
  struct Case {
    const char* program;
    std::optional<std::string> cwd;
    const char* prefix;
  } cases[] = {
      {"/nonexistent/prog", std::nullopt, "failed to spawn a child under the pty: exec /nonexistent/prog: "},
      {"kiv-no-such-program-anywhere", std::nullopt,
       "failed to spawn a child under the pty: exec kiv-no-such-program-anywhere: No such file"},
      {"/bin/sh", "/nonexistent-dir", "failed to spawn a child under the pty: exec /bin/sh in /nonexistent-dir: "},
  };
  for (const auto& c : cases) {
    auto s = PtySession::spawn(c.program, {}, term_size(24, 80), c.cwd, {});
    ASSERT_FALSE(s.has_value()) << c.program;
    EXPECT_TRUE(s.error().to_string().starts_with(c.prefix)) << s.error().to_string();
  }
}

TEST(PtySessionTest, TermSizeAndErrorTexts) {
  EXPECT_EQ(term_size(24, 80), (TermSize{24, 80, 0, 0}));
  EXPECT_EQ(PtyError::open("x").to_string(), "failed to open a pty: x");
  EXPECT_EQ(PtyError::io(IoError::other("y")).to_string(), "surface i/o failed: y");
}

}  // namespace
}  // namespace kiv::term
