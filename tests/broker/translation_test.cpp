/*
 * Tests the broker's translation path from its small parts up to the running worker. The first
 * tests cover plain functions: key names, command lines, outgoing messages, text repair, the
 * deadline setting and the input floor. Next come the thread that reads a binary's stdout and the
 * child process itself. The WorkerTest cases drive the whole path: an envelope enters the request
 * queue, an event line leaves through the stdin pipe, commands come back, and typed bytes reach
 * the console list. Worker and test run on separate threads, so checks wait for an observed effect
 * with a time limit.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/broker/inject_floor.hpp"
#include "kiv/broker/translation.hpp"
#include "support/stderr_capture.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Goes by the view's length, so a NUL inside the view is kept; the ctrl+space cases depend on
// that.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using testing_support::StderrCapture;

// Names match in either case and with blanks around them. Text that is no known name passes only
// as one single code point, so "Q" keeps its case and gives "Q", while "e" plus a combining accent
// is two code points and is refused.
TEST(KeyBytes, NamesControlsAndSingleCharacters) {
  struct Case {
    std::string_view key;
    // Empty means the name must be refused.
    std::optional<std::string_view> bytes;
  };
  // The NUL cases spell out length 1, because a view made from the bare literal would stop at the
  // NUL and be empty. Control letters keep the low five bits: "z" is 0x7a and gives 0x1a. The
  // digit in "ctrl+1" has no control form, and three blanks trim down to nothing.
  const Case cases[] = {
      {" Enter ", "\x0d"}, {"RETURN", "\x0d"},   {"lf", "\x0a"},         {"Tab", "\x09"},
      {"escape", "\x1b"},  {"bs", "\x7f"},       {"space", " "},         {"up", "\x1b[A"},
      {"Left", "\x1b[D"},  {"end", "\x1b[F"},    {"PgDn", "\x1b[6~"},    {"pageup", "\x1b[5~"},
      {"del", "\x1b[3~"},  {"ins", "\x1b[2~"},   {"Ctrl+C", "\x03"},     {"c-[", "\x1b"},
      {"ctrl+space", std::string_view("\0", 1)}, {"Ctrl+SPACE", std::string_view("\0", 1)},
      {"ctrl+@", std::string_view("\0", 1)},     {"c-\\", "\x1c"},       {"ctrl+]", "\x1d"},
      {"ctrl+^", "\x1e"},  {"ctrl+_", "\x1f"},   {"ctrl+?", "\x7f"},     {"ctrl+z", "\x1a"},
      {"ctrl+", std::nullopt},                   {"ctrl+ab", std::nullopt}, {"ctrl+1", std::nullopt},
      {"c-", std::nullopt}, {"Q", "Q"},          {"\xc3\xa9", "\xc3\xa9"}, {"e\xcc\x81", std::nullopt},
      {"f5", std::nullopt}, {"", std::nullopt},  {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = key_bytes(c.key);
    if (c.bytes) {
      ASSERT_TRUE(got.has_value()) << c.key;
      EXPECT_EQ(*got, bytes_of(*c.bytes)) << c.key;
    } else {
      EXPECT_FALSE(got.has_value()) << c.key;
    }
  }
}

// The forms are tried in the order key, text, delay_ms, commit, and members that the chosen form
// does not use are ignored. A member of the wrong type makes its form not fit rather than failing
// the line: with "key":5 the search moves on and "text" wins.
TEST(KeyCmdLine, FirstFittingFormWins) {
  struct Case {
    std::string_view line;
    // Empty means valid JSON that fits none of the forms, which must give exactly kKeyCmdMismatch.
    std::optional<KeyCmd> cmd;
  };
  const Case cases[] = {
      {R"({"key":"tab","text":"x"})", KeyCmd(KeyCmdKey{"tab"})},
      {R"({"text":"hi","delay_ms":5})", KeyCmd(KeyCmdText{"hi"})},
      {R"({"key":5,"text":"hi"})", KeyCmd(KeyCmdText{"hi"})},
      {R"({"delay_ms":18446744073709551615})", KeyCmd(KeyCmdDelay{UINT64_MAX})},
      {R"({"commit":false})", KeyCmd(KeyCmdCommit{false})},
      {R"({"commit":true,"other":1})", KeyCmd(KeyCmdCommit{true})},
      {R"({"commit":"yes"})", std::nullopt},
      {R"({"delay_ms":-1})", std::nullopt},
      {R"({"delay_ms":1.5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("tab")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_key_cmd(c.line);
    if (c.cmd) {
      ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
      EXPECT_TRUE(*got == *c.cmd) << c.line;
    } else {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error(), kKeyCmdMismatch) << c.line;
    }
  }
  // The first value here would fit the text form, but the trailing "x" makes the whole line
  // invalid, so a good prefix is not enough.
  auto broken = parse_key_cmd(R"({"text":"a"} x)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error(), kKeyCmdMismatch) << "text that is not one JSON value gets the reader's message";
}

// Compares whole strings, so member order and the absence of blanks are part of the contract. An
// empty node is still written out, and the newline inside the envelope must come out as an escape:
// the messages are read line by line, and a raw newline would cut one in two.
TEST(ToBinaryLine, TypeFirstThenMembersInOrder) {
  EXPECT_EQ(to_binary_line(ToBinaryInit{.endpoint_id = "a", .node = ""}),
            R"({"type":"init","endpoint_id":"a","node":""})");
  EXPECT_EQ(to_binary_line(ToBinaryEvent{.envelope = "x\ny"}), R"({"type":"event","envelope":"x\ny"})");
  EXPECT_EQ(to_binary_line(ToBinaryInput{}), R"({"type":"input"})");
}

// Bytes that begin a valid sequence and then break off share one U+FFFD, so E2 82 gives one. ED A0
// 80 gives three, since A0 may not follow ED: ED stands alone, and neither A0 nor 80 can start a
// sequence.
TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view in, out;
  };
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // "b" is one.
  const Case cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated three-byte sequence: one
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: every byte
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// The variable changes between calls within one process, so a value cached at the first call would
// fail from the second case on. Text that is not a plain unsigned number, even with just a leading
// blank, falls back to 5000 ms. The largest 64-bit value is cut to 100 years of 365 days,
// 3153600000000 ms, while "0" is a real deadline of zero and not the default.
TEST(InjectDeadline, ReadAtEveryCall) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {{std::nullopt, 5000ms}, {"0", 0ms}, {"250", 250ms}, {"abc", 5000ms}, {" 7", 5000ms},
                        {"-1", 5000ms}, {"18446744073709551615", std::chrono::milliseconds(uint64_t{100} * 365 * 24 * 3600 * 1000)}};
  for (const auto& c : cases) {
    if (c.value) env_set("KIV_INJECT_COMMIT_DEADLINE_MS", *c.value);
    else env_unset("KIV_INJECT_COMMIT_DEADLINE_MS");
    EXPECT_EQ(inject_commit_deadline(), c.want) << c.value.value_or("<unset>");
  }
  // The environment belongs to the whole process, so the variable is removed before later tests
  // start a worker.
  env_unset("KIV_INJECT_COMMIT_DEADLINE_MS");
}

// Taking and closing are one operation: with bytes in the buffer it hands them over and stays
// open, and with none it closes. A caller therefore loops until it gets nothing, and input that
// arrives between two rounds lands in the next batch.
TEST(InjectFloorOps, HoldsWhileOpenAndClosesOnlyWhenEmpty) {
  LockedFloor floor;
  EXPECT_FALSE(buffer_if_open(floor, bytes_of("x")));
  open_floor(floor);
  EXPECT_TRUE(buffer_if_open(floor, bytes_of("ab")));
  EXPECT_TRUE(buffer_if_open(floor, bytes_of("c")));
  auto batch = take_or_close(floor);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch, bytes_of("abc"));
  EXPECT_TRUE(buffer_if_open(floor, bytes_of("d"))) << "still open after a batch was taken";
  EXPECT_EQ(take_or_close(floor), bytes_of("d"));
  // The buffer was emptied by the take before, so this call is the one that closes the floor, and
  // "e" is then refused.
  EXPECT_FALSE(take_or_close(floor).has_value());
  EXPECT_FALSE(buffer_if_open(floor, bytes_of("e")));
  open_floor(floor);
  EXPECT_FALSE(take_or_close(floor).has_value()) << "opening empties the buffer";
}

// Reads a pipe with a deadline.
std::string read_line(int fd, std::chrono::milliseconds limit = 30s) {
  // Reads one byte at a time so that nothing past the newline is consumed; the next call then
  // starts at the next line. At end of file, on an error or at the time limit it returns the
  // partial text with a marker, so a comparison fails and shows what had arrived.
  std::string out;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms so the deadline is looked at again even when no data comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return out;
    out.push_back(c);
  }
  return out + "<no line>";
}

// The write end stays open until the reader has been joined, so the reader cannot be ending at end
// of file: the line that is not UTF-8 is what stops it. The valid "late" line behind it must never
// turn into a command.
TEST(StdoutReader, SkipsBlanksReportsBadLinesAndEndsAtNonUtf8) {
  StderrCapture err;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto [tx, rx] = CommandChannel::make(16);
  std::thread reader([fd = p[0], tx = std::move(tx)]() mutable { translator_stdout_reader(fd, std::move(tx)); });
  // In order: an empty line, a blank line, a command ending in CR LF, text that is not JSON, JSON
  // of the wrong type, bytes that are not UTF-8, and a command that comes too late.
  std::string input = "\n   \n{\"text\":\"a\"}\r\n  not json  \n{\"commit\":7}\n\xff\xfe\n{\"text\":\"late\"}\n";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  auto first = rx.recv_until(Clock::now() + 30s);
  ASSERT_TRUE(std::holds_alternative<KeyCmd>(first));
  EXPECT_TRUE(std::get<KeyCmd>(first) == KeyCmd(KeyCmdText{"a"}));
  auto second = rx.recv_until(Clock::now() + 30s);
  // Lines that give no command leave no trace in the channel, so the next thing to arrive after
  // the first command is the disconnect, caused by the reader dropping its sender.
  ASSERT_TRUE(std::holds_alternative<RecvEnd>(second)) << "the reader ends at the line that is not UTF-8";
  EXPECT_EQ(std::get<RecvEnd>(second), RecvEnd::Disconnected);
  reader.join();
  ::close(p[0]);
  ::close(p[1]);
  std::string text = err.peek();
  EXPECT_NE(text.find("TRANSLATION_BIN_BAD_LINE: "), std::string::npos) << text;
  EXPECT_NE(text.find(": not json\n"), std::string::npos) << "the trimmed line comes last: " << text;
  EXPECT_NE(text.find(std::string("TRANSLATION_BIN_BAD_LINE: ") + std::string(kKeyCmdMismatch) + ": {\"commit\":7}\n"),
            std::string::npos)
      << text;
  // The two reports are for "not json" and for the commit with a number. The line that ends the
  // reader adds no report of its own.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << "blank lines are skipped silently: " << text;
}

// A binary that only talks: nobody takes its commands, or its lines give none. The reader stops reading (once
// the channel is full, or past the pace of lines that give no command), so the pipe fills and the binary would
// wait in its write; once the channel is drained every command arrives, in order.
TEST(StdoutReader, AReaderHeldByAFloodStopsReadingAndLosesNoCommand) {
  StderrCapture err;  // the bad lines' reports
  struct Case {
    const char* name;
    // Builds line `i`. The number goes into the command's text, so the receiving side can tell a
    // lost or reordered command from the right one.
    std::string (*line)(size_t i);
    // Whether each line yields a command, and so whether the number received must equal the number
    // written or zero.
    bool commands;
  } cases[] = {
      {"commands", [](size_t i) { return fmt::format("{{\"text\":\"{}\"}}\n", i); }, true},
      {"blank lines", [](size_t) { return std::string("  \n"); }, false},
      {"bad lines", [](size_t) { return std::string("junk\n"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    platform::OwnedFd write_end(p[1]);
    // A blocking write would hang the test once the reader stops; this way a full pipe shows up as
    // EAGAIN.
    ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    auto [tx, rx] = CommandChannel::make(16);
    std::thread reader([fd = p[0], tx = std::move(tx)]() mutable { translator_stdout_reader(fd, std::move(tx)); });
    // A reader that goes on reading keeps the pipe from filling: the writer then stops at this many lines.
    constexpr size_t kGiveUp = 2'000'000;
    size_t written = 0;
    bool full = false;
    while (!full && written < kGiveUp) {
      // A short line goes into a pipe whole or not at all.
      const std::string line = c.line(written);
      if (::write(p[1], line.data(), line.size()) > 0) {
        // Counts accepted lines only. After EAGAIN the same number is used again, so the texts in
        // the pipe run from 0 upwards without a hole.
        ++written;
        continue;
      }
      if (errno != EAGAIN) {
        ADD_FAILURE() << "write: " << std::strerror(errno);
        break;
      }
      // EAGAIN alone may only mean that the writer is briefly ahead of the reader, so fullness is
      // declared after a quiet wait.
      pollfd room{p[1], POLLOUT, 0};
      full = ::poll(&room, 1, 100) == 0;  // no room for 100 ms: the reader has stopped reading
    }
    EXPECT_LT(written, kGiveUp) << "the pipe never filled: the reader read on";
    // Must come before the draining loop: with the write end closed the reader meets end of file
    // after the last line and drops its sender, which gives the loop its Disconnected.
    write_end.reset();
    size_t received = 0;
    for (;;) {
      auto next = rx.recv_until(Clock::now() + 30s);
      if (std::holds_alternative<RecvEnd>(next)) {
        EXPECT_EQ(std::get<RecvEnd>(next), RecvEnd::Disconnected);
        break;
      }
      if (!(std::get<KeyCmd>(next) == KeyCmd(KeyCmdText{std::to_string(received)}))) {
        ADD_FAILURE() << "command " << received << " was lost";
        break;
      }
      ++received;
    }
    EXPECT_EQ(received, c.commands ? written : 0);
    (void)rx.close();  // a reader still waiting for room ends
    reader.join();
    ::close(p[0]);
  }
}

// Signal 0 delivers nothing and only checks that the process exists. A zombie still exists, so
// ESRCH shows that the child was reaped and not merely that it ended.
bool pid_gone(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A cooperative binary ends when its stdin closes, as its "eof" line shows; a hanging one has to
// be killed. Either way the stop returns with the process reaped and `child` empty, while `pid`
// can still be read. A second stop and a later send must both be harmless.
TEST(TranslatorProcess, StopEndsACooperativeBinaryAndKillsOneThatHangs) {
  StderrCapture err;
  for (bool hang : {false, true}) {
    auto [tx, rx] = CommandChannel::make(16);
    auto child = spawn_translator(KIV_FAKE_TRANSLATOR, std::move(tx));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE((*child)->pid.has_value());
    // Waits for the line that carries the pid before going on, so the stop meets a binary that has
    // been reported as started.
    ASSERT_TRUE(err.wait_for(fmt::format("pid={}", *(*child)->pid)));
    if (hang) {
      ASSERT_TRUE(send_to_translator(**child, ToBinaryEvent{.envelope = "!hang"}).has_value());
      // The binary must already be hanging when it is stopped; otherwise it could still react to
      // the closed stdin and the kill would go untested.
      ASSERT_TRUE(err.wait_for("FAKE_TRANSLATOR hanging"));
    }
    stop_translator(**child);
    EXPECT_TRUE(pid_gone(*(*child)->pid)) << "reaped after stop (hang=" << hang << ")";
    EXPECT_FALSE((*child)->child.has_value());
    EXPECT_TRUE(send_to_translator(**child, ToBinaryInput{}).has_value()) << "sends after a stop write nothing";
    stop_translator(**child);
    if (!hang) {
      EXPECT_TRUE(err.wait_for("FAKE_TRANSLATOR eof"));
    }
  }
}

// Nothing is sent after the binary exits, and nothing stops it: it is reaped all the same.
TEST(TranslatorProcess, ABinaryThatExitsIsReapedAtOnce) {
  StderrCapture err;
  auto [tx, rx] = CommandChannel::make(16);
  auto child = spawn_translator(KIV_FAKE_TRANSLATOR, std::move(tx));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // Copied at the start, so that the polling below does not read the shared child object while the
  // process is being reaped.
  const uint32_t pid = *(*child)->pid;
  ASSERT_TRUE(send_to_translator(**child, ToBinaryEvent{.envelope = "!exit 3"}).has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pid_gone(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pid_gone(pid)) << "a zombie until the next input";
  // No call from this test does the reaping, so `child` is changed elsewhere and has to be read
  // under its mutex.
  std::lock_guard lock((*child)->child_mu);
  EXPECT_FALSE((*child)->child.has_value());
}

// A path that cannot be executed must come back as an error of the spawn call itself, not as a
// child that starts and exits at once.
TEST(TranslatorProcess, StartFailureIsTheOsError) {
  auto [tx, rx] = CommandChannel::make(16);
  auto child = spawn_translator("/nonexistent/kiv-translator", std::move(tx));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message, "No such file or directory (os error 2)");
}

// An inject worker over a translator whose stdin is a pipe the test reads, whose commands the test writes and
// whose input writer's queue the test drains.
class WorkerTest : public ::testing::Test {
 protected:
  // No process is started: the child object gets just the write end of a pipe as its stdin. The
  // worker comes last, since it needs the stdin, the command channel and the input writer to be in
  // place.
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    event_fd_ = platform::OwnedFd(p[0]);
    child_ = std::make_shared<TranslatorChild>();
    {
      std::lock_guard lock(child_->stdin_mu);
      child_->stdin_fd = platform::OwnedFd(p[1]);
    }
    // 64 places are far more than a test queues, so the sends are not refused for lack of room.
    auto [tx, rx] = CommandChannel::make(64);
    cmds_ = std::move(tx);
    auto [qtx, qrx] = Channel<std::vector<uint8_t>>::make(64);
    input_ = std::make_shared<InputWriter>(std::move(qtx), "");
    // The detached thread holds the list through its own shared pointer and not through the
    // fixture, so it may outlive the test. It ends when the channel has no sender left.
    std::thread([rx = std::move(qrx), out = out_]() mutable {
      while (auto item = rx.recv()) {
        std::lock_guard lock(out->mu);
        out->items.emplace_back(item->begin(), item->end());
        out->cv.notify_all();
      }
    }).detach();
    handle_ = start_inject_worker(child_, std::move(rx), input_);
  }
  // Keeps a short deadline set by one test from reaching the next.
  void TearDown() override { env_unset("KIV_INJECT_COMMIT_DEADLINE_MS"); }

  // The console items seen so far, once there are `n` of them (or at the deadline).
  std::vector<std::string> console(size_t n) {
    // Returns a copy, which may hold fewer than `n` items if the time runs out, so callers check
    // the size before they index.
    std::unique_lock lock(out_->mu);
    out_->cv.wait_for(lock, 30s, [&] { return out_->items.size() >= n; });
    return out_->items;
  }
  // The fault closes the binary's stdin after its line is written: poll for it under the worker's lock.
  bool eventually_stdin_closed() {
    auto deadline = Clock::now() + 30s;
    for (;;) {
      {
        // The inner block frees the lock before the sleep; held across it, the lock would keep the
        // worker from closing the descriptor.
        std::lock_guard lock(child_->stdin_mu);
        if (!child_->stdin_fd.has_value()) return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool eventually_faulted() {
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && !handle_.faulted->load()) std::this_thread::sleep_for(5ms);
    // Loads the flag once more, so a fault that comes right at the time limit still counts.
    return handle_.faulted->load();
  }

  // Shared by the fixture and the draining thread: `mu` guards `items`, and `cv` is signalled
  // after each append.
  struct Out {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> items;
  };
  std::shared_ptr<Out> out_ = std::make_shared<Out>();
  // The read end of the binary's stdin. Resetting it leaves the pipe without a reader, which makes
  // the worker's next write fail.
  platform::OwnedFd event_fd_;
  TranslatorChildPtr child_;
  // Plays the part of the stdout reader; closing it looks to the worker like the end of the
  // binary's output.
  CommandChannel::Sender cmds_;
  std::shared_ptr<InputWriter> input_;
  TranslationHandle handle_;
  // Built with the fixture, before SetUp starts the worker, so the worker's lines are captured
  // from the first one on.
  StderrCapture err_;
};

TEST_F(WorkerTest, CommitReleasesHeldInputBehindTheKeysAndStrayCommandsAreDropped) {
  // Queued before any envelope, so it answers none. Later commands are sent only after their event
  // line has been read, so they cannot be dropped along with it.
  ASSERT_EQ(cmds_.try_send(KeyCmdText{"STRAY"}), Offer::Accepted);
  ASSERT_EQ(handle_.requests->try_send(bytes_of("env-1")), Offer::Accepted);
  ASSERT_EQ(handle_.requests->try_send(bytes_of("env-2")), Offer::Accepted);
  EXPECT_EQ(read_line(event_fd_.get()), R"({"type":"event","envelope":"env-1"})");
  // This succeeds right after the event is readable, so the floor has to open before the event is
  // written.
  EXPECT_TRUE(buffer_if_open(*handle_.floor, bytes_of("op1")));
  ASSERT_EQ(cmds_.try_send(KeyCmdText{"hi"}), Offer::Accepted);
  // An unknown key name types nothing and does not end the injection: the next console item is the
  // carriage return of "enter".
  ASSERT_EQ(cmds_.try_send(KeyCmdKey{"nosuchkey"}), Offer::Accepted);
  ASSERT_EQ(cmds_.try_send(KeyCmdKey{"enter"}), Offer::Accepted);
  // Queued ahead of the commit, so it joins "op1" in one batch: three bytes each, the 6 that the
  // trace line reports.
  EXPECT_TRUE(buffer_if_open(*handle_.floor, bytes_of("op2")));
  ASSERT_EQ(cmds_.try_send(KeyCmdDelay{1}), Offer::Accepted);
  // The presence of a commit ends the injection; its value does not matter, as false releases the
  // floor here and true does so for the second envelope.
  ASSERT_EQ(cmds_.try_send(KeyCmdCommit{false}), Offer::Accepted);
  EXPECT_EQ(read_line(event_fd_.get()), R"({"type":"event","envelope":"env-2"})")
      << "the second envelope goes out only after the first commit";
  auto items = console(3);
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(items[0], "hi");
  EXPECT_EQ(items[1], "\r");
  EXPECT_EQ(items[2], "op1op2") << "held input follows the injected keys in its own order";
  ASSERT_EQ(cmds_.try_send(KeyCmdCommit{true}), Offer::Accepted);
  EXPECT_TRUE(err_.wait_for("flush_inject_floor: enqueued 0 buffered"));
  EXPECT_NE(err_.peek().find("WEDGE_TRACE: flush_inject_floor: enqueued 6 buffered controller bytes to InputWriter "
                             "(0 = nothing was buffered/flushed)\n"),
            std::string::npos)
      << err_.peek();
  EXPECT_EQ(console(3).size(), 3u) << "the stray command was never typed";
  EXPECT_FALSE(handle_.faulted->load());
}

TEST_F(WorkerTest, ZeroDeadlineFaultsAtOnceAndTheChannelThenRefuses) {
  // Set after the worker has started, and it still takes effect because the deadline is read anew
  // for an envelope.
  env_set("KIV_INJECT_COMMIT_DEADLINE_MS", "0");
  ASSERT_EQ(handle_.requests->try_send(bytes_of("env")), Offer::Accepted);
  EXPECT_EQ(read_line(event_fd_.get()), R"({"type":"event","envelope":"env"})") << "the event goes out first";
  ASSERT_TRUE(eventually_faulted());
  ASSERT_TRUE(err_.wait_for("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating "
                            "binary, reverting to raw inject\n"));
  std::string text = err_.peek();
  EXPECT_NE(text.find("WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) \u2192 break \u2192 flush+fault\n"),
            std::string::npos)
      << text;
  // The order matters: held input is released first and the fault is announced afterwards, so what
  // a user typed during the wait is not lost with the binary.
  EXPECT_LT(text.find("DEADLINE elapsed"), text.find("flush_inject_floor: enqueued 0"));
  EXPECT_LT(text.find("flush_inject_floor"), text.find("TRANSLATION_FAULT"));
  EXPECT_TRUE(eventually_stdin_closed()) << "the fault closed the binary's stdin";
  auto deadline = Clock::now() + 30s;
  Offer offer = Offer::Accepted;
  // The channel may close slightly after the fault flag is set, so an offer is repeated until it
  // is refused as closed.
  while (Clock::now() < deadline && (offer = handle_.requests->try_send(bytes_of("later"))) != Offer::Closed)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(offer, Offer::Closed) << "the ended worker refuses envelopes";
}

TEST_F(WorkerTest, DisconnectedCommandsFaultAndQueuedEnvelopesStillReachTheConsole) {
  ASSERT_EQ(handle_.requests->try_send(bytes_of("env\xff")), Offer::Accepted);
  EXPECT_EQ(read_line(event_fd_.get()), "{\"type\":\"event\",\"envelope\":\"env\xef\xbf\xbd\"}")
      << "the binary gets text, U+FFFD for the bad byte";
  EXPECT_TRUE(buffer_if_open(*handle_.floor, bytes_of("held")));
  // Waits in the queue while the first envelope is still uncommitted. It has already been
  // accepted, so the fault must not lose it; it reaches the console with its original 0xff, unlike
  // the event text, where that byte was replaced.
  ASSERT_EQ(handle_.requests->try_send(bytes_of("queued\xff")), Offer::Accepted);
  cmds_.close();
  ASSERT_TRUE(eventually_faulted());
  EXPECT_TRUE(err_.wait_for("WEDGE_TRACE: inject_worker: cmd_rx ended (Disconnected) \u2192 no commit \u2192 "
                            "flush+fault\n"));
  auto items = console(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "held") << "the floor is released before the fault";
  EXPECT_EQ(items[1], "queued\xff") << "an envelope answered as delivered is typed raw, not dropped";
  // No polling here: the test relies on the queue being closed and the floor shut by the time the
  // queued envelope has reached the console.
  EXPECT_EQ(handle_.requests->try_send(bytes_of("later")), Offer::Closed);
  EXPECT_FALSE(buffer_if_open(*handle_.floor, bytes_of("x")));
}

TEST_F(WorkerTest, AnEventThatCannotBeWrittenFaults) {
  event_fd_.reset();  // the binary's stdin has no reader: the write fails with EPIPE
  ASSERT_EQ(handle_.requests->try_send(bytes_of("env")), Offer::Accepted);
  ASSERT_TRUE(eventually_faulted());
  EXPECT_TRUE(err_.wait_for(
      "TRANSLATION_FAULT: stdin write failed \u2014 terminating binary, reverting to raw inject\n"));
  // The floor is flushed on this path too, although the binary never got the event; left open, it
  // would go on holding input.
  EXPECT_NE(err_.peek().find("flush_inject_floor: enqueued 0"), std::string::npos);
}

}  // namespace
}  // namespace kiv::broker

namespace kiv::broker {
namespace {

// The pause asked for is 60 s and eventually_faulted gives up after 30 s, so a worker that slept
// the full pause would fail here. With the deadline at 1 s the fault has to cut the pause short.
TEST_F(WorkerTest, ADelayNeverOutlastsTheDeadline) {
  env_set("KIV_INJECT_COMMIT_DEADLINE_MS", "1000");
  ASSERT_EQ(handle_.requests->try_send(bytes_of("env")), Offer::Accepted);
  EXPECT_EQ(read_line(event_fd_.get()), R"({"type":"event","envelope":"env"})");
  // On a loaded machine the deadline can pass before the commands are queued: the worker has then faulted and
  // closed its channel, which is the outcome asked for too.
  const Offer delay = cmds_.try_send(KeyCmdDelay{60000});
  if (delay == Offer::Accepted) (void)cmds_.try_send(KeyCmdCommit{true});
  else EXPECT_EQ(delay, Offer::Closed);
  ASSERT_TRUE(eventually_faulted()) << "the 60 s pause ends at the deadline, before the commit is read";
  EXPECT_TRUE(err_.wait_for("WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit)"));
}

}  // namespace
}  // namespace kiv::broker
