/*
 * Exercises an append-only journal that keeps an effect, keyed by scope and op id, from running
 * twice, even after the log is reopened. Tests plant log text or run operations through run_once,
 * then check the outcome, the number of calls and often the exact bytes left on disk. Network
 * effects write PENDING before the operation and DONE after it; Pty effects are remembered in
 * memory only. Failures are staged with /dev/full, a file size limit in a forked child, and a
 * swapped descriptor. Threads check that requests for one key take turns.
 */
#include "kiv/broker/effect_journal.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class JournalTest : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "effects.log"; }
  // Replaces the whole file. The temporary stream is flushed and closed at the end of the
  // statement, so a journal opened next sees all of the text.
  void write_file(const std::string& text) { std::ofstream(log(), std::ios::binary) << text; }
  std::string read_file() {
    std::ifstream in(log(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing_support::TempDir tmp_{"kiv-journal"};
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

IoResult<void> ok() { return {}; }

TEST_F(JournalTest, ReplayTable) {
  // A DONE makes its key applied whether it stands before or after the PENDING. Numbers must fit
  // 64 unsigned bits: 18446744073709551615 is taken, one more is not; "+3" reads as 3, "-1" is
  // refused. Extra blanks, a carriage return and trailing tokens do no harm, but a last line
  // without its line feed is no record.
  struct Case {
    std::string file;
    std::vector<EffectKey> applied;
    std::vector<EffectKey> in_flight;
  } cases[] = {
      {"PENDING 0 7 net-dial\n", {}, {{0, 7}}},
      {"DONE 0 7\n", {{0, 7}}, {}},
      {"PENDING 0 7 net-dial\nDONE 0 7\n", {{0, 7}}, {}},
      {"DONE 0 7\nPENDING 0 7 net-dial\n", {{0, 7}}, {}},
      {"DONE 5\nDONE x 7\ndone 0 7\nPENDING 0 -1 net-dial\nDONE 0 18446744073709551616\n\n", {}, {}},
      {"DONE 0 18446744073709551615\n", {{0, 18446744073709551615ull}}, {}},
      {"  DONE \t 0   7  \r\n", {{0, 7}}, {}},
      {"DONE +3 +4 trailing tokens\nPENDING 1 2\n", {{3, 4}}, {{1, 2}}},
      {"DONE 0 1", {}, {}},
      {"PENDING 0 150 net-send\nDONE 0 15", {}, {{0, 150}}},
      {"PENDING 0 +\nPENDING - 1\nXDONE 0 1\n", {}, {}},
  };
  for (const auto& c : cases) {
    write_file(c.file);
    auto sets = replay_journal(log());
    ASSERT_TRUE(sets.has_value()) << c.file;
    // Compared as sets, so the order in which a row lists its keys does not matter.
    EffectKeySet applied(c.applied.begin(), c.applied.end());
    EffectKeySet in_flight(c.in_flight.begin(), c.in_flight.end());
    EXPECT_EQ(sets->applied, applied) << c.file;
    EXPECT_EQ(sets->in_flight, in_flight) << c.file;
  }
}

TEST_F(JournalTest, OpenCreatesDirectoryAndFileAndRefusesNonUtf8) {
  fs::path nested = dir_ / "a" / "b" / "effects.log";
  auto j = EffectJournal::open(nested);
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_EQ(fs::file_size(nested), 0u);

  // "DONE 0 1" and its line feed take 9 bytes, so the first bad byte sits at offset 9, which the
  // error must name.
  write_file("DONE 0 1\n\xff\xfe\n");
  auto bad = EffectJournal::open(log());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  EXPECT_EQ(bad.error().message,
            fmt::format("read {}: stream did not contain valid UTF-8 at offset 9", log().string()));
}

TEST_F(JournalTest, DurableRunWritesPendingThenDoneAndRunsOnceAcrossReopen) {
  {
    auto j = EffectJournal::open(log()).value();
    int calls = 0;
    auto op = [&]() -> IoResult<void> {
      ++calls;
      return {};
    };
    EXPECT_EQ(j->run_once(0, 1, EffectKind::NetDial, op).value(), RunOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(0, 2, EffectKind::NetSend, op).value(), RunOutcome::AppliedNow);
    // Taken after both network effects are complete, so any line written for the repeat below
    // would show as growth.
    auto size = fs::file_size(log());
    // The key was first run as NetDial and is asked for here as NetSend: the kind is no part of
    // the key.
    EXPECT_EQ(j->run_once(0, 1, EffectKind::NetSend, op).value(), RunOutcome::AlreadyApplied);
    EXPECT_EQ(fs::file_size(log()), size) << "an applied key writes nothing";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, op).value(), RunOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, op).value(), RunOutcome::AlreadyApplied);
    EXPECT_EQ(calls, 3);
  }
  // Scope 1 left no line although its operation ran, which is why the reopened journal below runs
  // it again.
  EXPECT_EQ(read_file(), "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 2 net-send\nDONE 0 2\n");

  auto again = EffectJournal::open(log()).value();
  int calls = 0;
  auto op = [&]() -> IoResult<void> {
    ++calls;
    return {};
  };
  EXPECT_EQ(again->run_once(0, 1, EffectKind::NetDial, op).value(), RunOutcome::AlreadyApplied);
  EXPECT_EQ(again->run_once(0, 2, EffectKind::NetSend, op).value(), RunOutcome::AlreadyApplied);
  EXPECT_EQ(again->run_once(1, 5, EffectKind::Pty, op).value(), RunOutcome::AppliedNow) << "input keys are forgotten";
  EXPECT_EQ(calls, 1);
}

TEST_F(JournalTest, FailedOperationAndPendingWithoutDoneRunAgain) {
  write_file("PENDING 0 7 net-dial\n");
  auto j = EffectJournal::open(log()).value();
  // A PENDING without its DONE means the outcome is unknown, so the key is in flight but not
  // applied and the operation may run again.
  EXPECT_TRUE(j->is_in_flight({0, 7}));
  int calls = 0;
  auto fail = [&]() -> IoResult<void> {
    ++calls;
    return std::unexpected(IoError::other("connect failed: no route"));
  };
  auto r = j->run_once(0, 7, EffectKind::NetDial, fail);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "connect failed: no route");
  EXPECT_TRUE(j->is_in_flight({0, 7}));
  EXPECT_FALSE(j->is_applied({0, 7}));
  EXPECT_EQ(j->run_once(0, 7, EffectKind::NetDial, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow);
  EXPECT_EQ(calls, 2);
  // One PENDING was planted, the failed run added the second and the successful retry the third. A
  // failure writes no line of its own.
  EXPECT_EQ(read_file(), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
  EXPECT_EQ(j->run_once(1, 7, EffectKind::Pty, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow)
      << "another scope is another key";
}

TEST_F(JournalTest, FailedPendingWriteDoesNotRunTheOperation) {
  // This device opens normally but fails every write with "no space", so the very first PENDING
  // line cannot be written.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EffectJournal j(platform::OwnedFd(fd), {});
  int calls = 0;
  auto r = j.run_once(0, 1, EffectKind::NetSend, [&] { ++calls; return ok(); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(calls, 0);
  // A key whose PENDING never reached the file is left as if it had not been asked for.
  EXPECT_FALSE(j.is_in_flight({0, 1}));
  EXPECT_EQ(j.run_once(3, 1, EffectKind::Pty, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow)
      << "input never touches the file";
}

TEST_F(JournalTest, ATornLastLineIsNoRecordAndTheNextLineStartsAfresh) {
  // "DONE 0 150" cut short by a crash or a full disk.
  write_file("PENDING 0 150 net-send\nDONE 0 15");
  {
    auto j = EffectJournal::open(log()).value();
    // The torn tail reads like a whole record for op 15. Believing it would skip an operation that
    // never ran.
    EXPECT_FALSE(j->is_applied({0, 15}));
    int calls = 0;
    EXPECT_EQ(j->run_once(0, 15, EffectKind::NetSend, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow);
    EXPECT_EQ(calls, 1) << "op 15 never ran";
  }
  // The torn "DONE 0 15" is gone. Had it stayed, the new PENDING would have been glued to it and
  // both lines spoiled.
  EXPECT_EQ(read_file(), "PENDING 0 150 net-send\nPENDING 0 15 net-send\nDONE 0 15\n");
  auto again = EffectJournal::open(log()).value();
  EXPECT_TRUE(again->is_applied({0, 15}));
  EXPECT_TRUE(again->is_in_flight({0, 150}));
}

TEST_F(JournalTest, AnAppendTheDiskCutsShortIsTakenBackOff) {
  // A file size limit stands in for a full disk: the DONE line is cut after a few bytes, in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit, so it never runs the fixture's cleanup on the parent's
  // directory. Each failing step has an exit code of its own.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the size limit returns an error instead of killing the
    // child.
    auto j = EffectJournal::open(log());
    if (!j) ::_exit(10);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    // The limit is 25 bytes: the PENDING line takes 21, so just 4 of the 9 bytes of "DONE 0 7" and
    // its line feed fit. Only the soft limit changes, which lets the child raise it again later.
    limit.rlim_cur = std::string_view("PENDING 0 7 net-send\nDONE").size();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto cut = (*j)->run_once(0, 7, EffectKind::NetSend, ok);
    if (!cut || *cut != RunOutcome::AppliedNow) ::_exit(11);
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (!(*j)->run_once(0, 8, EffectKind::NetSend, ok)) ::_exit(12);
    // This operation fails if called, so AlreadyApplied shows that the key was remembered in
    // memory without its DONE line.
    auto again = (*j)->run_once(0, 7, EffectKind::NetSend,
                                [] { return IoResult<void>(std::unexpected(IoError::other("ran twice"))); });
    if (!again || *again != RunOutcome::AlreadyApplied) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // No stray "DONE" is left before the records of op 8. Op 7 stays pending on disk, so a reopened
  // journal would count it as in flight.
  EXPECT_EQ(read_file(), "PENDING 0 7 net-send\nPENDING 0 8 net-send\nDONE 0 8\n");
}

TEST_F(JournalTest, TheFileIsTheUsersAloneAndNeverReachedThroughALink) {
  // Under this mask default modes would come out as 0755 and 0644, so the private modes checked
  // below must be asked for by the journal. The mask belongs to the whole process and is put back
  // before any assertion can return.
  const mode_t old = ::umask(022);
  auto j = EffectJournal::open(dir_ / "node" / "effects.log");
  ::umask(old);
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_EQ(fs::status(dir_ / "node").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir_ / "node" / "effects.log").permissions(), fs::perms(0600));

  {
    std::ofstream(dir_ / "other") << "DONE 0 77\n";
  }
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"a link to a planted journal", [&] { fs::create_symlink(dir_ / "other", log()); }, "is a symlink"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log().c_str(), 0666), 0); }, "is not a regular file"},
  };
  for (const auto& c : cases) {
    // Removes the link itself and not its target, and does nothing when no log exists yet.
    fs::remove(log());
    c.plant();
    auto planted = EffectJournal::open(log());
    ASSERT_FALSE(planted.has_value()) << c.what;
    EXPECT_EQ(planted.error().message, fmt::format("{} {}", log().string(), c.why)) << c.what;
  }
  std::ifstream in(dir_ / "other");
  std::stringstream ss;
  ss << in.rdbuf();
  // The target is unchanged, so the refusal came before anything was written through the link.
  EXPECT_EQ(ss.str(), "DONE 0 77\n");
}

// An operation held running until the test lets it go, and how often operations of the key were called.
struct HeldRun {
  std::promise<void> entered;
  std::promise<IoResult<void>> outcome;
  // Made from outcome, so it must be declared after it.
  std::shared_future<IoResult<void>> result = outcome.get_future().share();
  // Atomic because the operations of both threads and the test itself use it.
  std::atomic<int> calls{0};
};

// A second request for a key whose operation is running waits for it, never runs beside it, and goes on as a
// repeat: answered as applied when the first completed, run when it failed, refused when the first outlasts
// its wait. Input keys (memory only) take turns as network keys do.
TEST_F(JournalTest, ARequestForARunningKeyWaitsForItsOutcome) {
  struct Case {
    const char* what;
    EffectKind kind;
    IoResult<void> first;  // how the held operation ends
    // How long the second request may wait. A value under one second also marks the row where it
    // is expected to give up.
    std::chrono::milliseconds wait;
    std::string second;  // what the second request is answered
    int calls;
  } cases[] = {
      {"first done, network", EffectKind::NetSend, {}, 30s, "AlreadyApplied", 1},
      {"first done, input", EffectKind::Pty, {}, 30s, "AlreadyApplied", 1},
      {"first failed, network", EffectKind::NetSend, std::unexpected(IoError::other("stream reset")), 30s,
       "AppliedNow", 2},
      {"first failed, input", EffectKind::Pty, std::unexpected(IoError::other("gone")), 30s, "AppliedNow", 2},
      {"first outlasts the wait", EffectKind::NetSend, {}, 50ms,
       "timed out: the operation under op_id 9 was still running after 50ms", 1},
  };
  // Network keys stay in the log, which the cases share, so a reused scope would be answered as
  // already applied.
  uint64_t scope = 0;
  for (auto& c : cases) {
    auto j = EffectJournal::open(log()).value();
    ++scope;  // a key of its own each case
    HeldRun held;
    std::thread first([&] {
      (void)j->run_once(scope, 9, c.kind, [&]() -> IoResult<void> {
        ++held.calls;
        held.entered.set_value();
        // Blocks until the test sets the outcome, which keeps the key running for as long as the
        // case needs.
        return held.result.get();
      });
    });
    // The second request starts only once the first is inside its operation; otherwise it could
    // win the key and run first.
    held.entered.get_future().wait();
    std::string second;
    std::thread other([&] {
      auto r = j->run_once(scope, 9, c.kind, [&]() -> IoResult<void> {
        ++held.calls;
        return {};
      }, c.wait);
      // Written by the other thread and read only after its join, so it needs no lock.
      second = !r ? fmt::format("{}: {}", io_kind_text(r.error().kind), r.error().message)
                  : *r == RunOutcome::AppliedNow ? "AppliedNow" : "AlreadyApplied";
    });
    // While the first runs the second has not run (it times out first in the last case).
    if (c.wait < 1s) other.join();
    EXPECT_EQ(held.calls.load(), 1) << c.what;
    held.outcome.set_value(c.first);
    first.join();
    if (other.joinable()) other.join();
    EXPECT_EQ(second, c.second) << c.what;
    EXPECT_EQ(held.calls.load(), c.calls) << c.what;
    // The key ends applied if either run succeeded. In the timed-out case the first still
    // completes, so the key is applied although the second request was refused.
    EXPECT_EQ(j->is_applied({scope, 9}), c.first.has_value() || c.calls == 2) << c.what;
  }
}

// The disk fills while the operation runs: its DONE line cannot be written, yet it took place, so it is
// answered as done, a repeat does not run it again, and stderr says what the journal could not record.
TEST_F(JournalTest, AnOperationWhoseDoneLineCannotBeWrittenIsStillDone) {
  const int fd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The journal owns this descriptor, while the test keeps its number to redirect it later. The
  // path is what the stderr report names.
  EffectJournal j(platform::OwnedFd(fd), {}, log());
  testing_support::StderrCapture err;
  int calls = 0;
  auto r = j.run_once(0, 5, EffectKind::NetSend, [&]() -> IoResult<void> {
    ++calls;
    // The journal's own descriptor now leads to a device that is always full.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // dup3 swaps what the number refers to without changing the number. PENDING has already
    // reached the real file by now, so only the DONE write fails.
    if (full < 0 || ::dup3(full, fd, O_CLOEXEC) < 0) return std::unexpected(IoError::other("no /dev/full"));
    ::close(full);
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, RunOutcome::AppliedNow);
  EXPECT_TRUE(j.is_applied({0, 5}));
  EXPECT_EQ(j.run_once(0, 5, EffectKind::NetSend, [&] { ++calls; return ok(); }).value(), RunOutcome::AlreadyApplied);
  EXPECT_EQ(calls, 1);
  // Without a DONE line a restarted broker would see op 5 as in flight, which is why the report
  // says it will be run again.
  EXPECT_EQ(read_file(), "PENDING 0 5 net-send\n");
  EXPECT_NE(err.text().find(fmt::format("EFFECT_JOURNAL_UNRECORDED: {}: DONE 0 5 not written: write effect journal: "
                                        "No space left on device (os error 28) \u2014 the operation ran; done for "
                                        "this broker's life, run again after a restart\n",
                                        log().string())),
            std::string::npos)
      << err.text();
}

}  // namespace
}  // namespace kiv::broker
