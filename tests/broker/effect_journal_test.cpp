#include "kiv/broker/effect_journal.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;

class JournalTest : public ::testing::Test {
 protected:
  fs::path log() const { return dir_ / "effects.log"; }
  void write_file(const std::string& text) { std::ofstream(log(), std::ios::binary) << text; }
  std::string read_file() {
    std::ifstream in(log(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  testing_support::TempDir tmp_{"kiv-journal"};
  fs::path dir_ = tmp_.path();
};

IoResult<void> ok() { return {}; }

TEST_F(JournalTest, ReplayTable) {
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

  write_file("DONE 0 1\n\xff\xfe\n");
  auto bad = EffectJournal::open(log());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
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
    auto size = fs::file_size(log());
    EXPECT_EQ(j->run_once(0, 1, EffectKind::NetSend, op).value(), RunOutcome::AlreadyApplied);
    EXPECT_EQ(fs::file_size(log()), size) << "an applied key writes nothing";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, op).value(), RunOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, op).value(), RunOutcome::AlreadyApplied);
    EXPECT_EQ(calls, 3);
  }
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
  EXPECT_EQ(read_file(), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
  EXPECT_EQ(j->run_once(1, 7, EffectKind::Pty, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow)
      << "another scope is another key";
}

TEST_F(JournalTest, FailedPendingWriteDoesNotRunTheOperation) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EffectJournal j(platform::OwnedFd(fd), {});
  int calls = 0;
  auto r = j.run_once(0, 1, EffectKind::NetSend, [&] { ++calls; return ok(); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(j.is_in_flight({0, 1}));
  EXPECT_EQ(j.run_once(3, 1, EffectKind::Pty, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow)
      << "input never touches the file";
}

TEST_F(JournalTest, ATornLastLineIsNoRecordAndTheNextLineStartsAfresh) {
  // "DONE 0 150" cut short by a crash or a full disk.
  write_file("PENDING 0 150 net-send\nDONE 0 15");
  {
    auto j = EffectJournal::open(log()).value();
    EXPECT_FALSE(j->is_applied({0, 15}));
    int calls = 0;
    EXPECT_EQ(j->run_once(0, 15, EffectKind::NetSend, [&] { ++calls; return ok(); }).value(), RunOutcome::AppliedNow);
    EXPECT_EQ(calls, 1) << "op 15 never ran";
  }
  EXPECT_EQ(read_file(), "PENDING 0 150 net-send\nPENDING 0 15 net-send\nDONE 0 15\n");
  auto again = EffectJournal::open(log()).value();
  EXPECT_TRUE(again->is_applied({0, 15}));
  EXPECT_TRUE(again->is_in_flight({0, 150}));
}

TEST_F(JournalTest, AnAppendTheDiskCutsShortIsTakenBackOff) {
  // A file size limit stands in for a full disk: the DONE line is cut after a few bytes, in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto j = EffectJournal::open(log());
    if (!j) ::_exit(10);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = std::string_view("PENDING 0 7 net-send\nDONE").size();
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if ((*j)->run_once(0, 7, EffectKind::NetSend, ok)) ::_exit(11);
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (!(*j)->run_once(0, 8, EffectKind::NetSend, ok)) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(), "PENDING 0 7 net-send\nPENDING 0 8 net-send\nDONE 0 8\n");
}

TEST_F(JournalTest, TheFileIsTheUsersAloneAndNeverReachedThroughALink) {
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
    fs::remove(log());
    c.plant();
    auto planted = EffectJournal::open(log());
    ASSERT_FALSE(planted.has_value()) << c.what;
    EXPECT_EQ(planted.error().message, fmt::format("{} {}", log().string(), c.why)) << c.what;
  }
  std::ifstream in(dir_ / "other");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "DONE 0 77\n");
}

TEST_F(JournalTest, OverlappingRunsOfOneKeyBothRun) {
  auto j = EffectJournal::open(log()).value();
  std::barrier both(2);
  std::atomic<int> calls{0};
  auto op = [&]() -> IoResult<void> {
    ++calls;
    both.arrive_and_wait();
    return {};
  };
  std::thread t([&] { EXPECT_TRUE(j->run_once(0, 9, EffectKind::NetSend, op).has_value()); });
  EXPECT_TRUE(j->run_once(0, 9, EffectKind::NetSend, op).has_value());
  t.join();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace kiv::broker
