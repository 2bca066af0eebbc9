// The funnel against a spool that other processes keep locked: a busy spool is retried and, when it stays
// locked, reported as SpoolBusy, never as a missing perch; nothing is lost or stored twice.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/wan/funnel.hpp"
#include "kiv/wan/registry_host.hpp"
#include "wan/wan_test_support.hpp"

namespace kiv::wan {
namespace {

using testing::HomeFixture;
using testing::kPeer;
using namespace std::chrono_literals;


// The info.json is what makes the directory count as a perch: without it deliver_wan answers
// NoPerch, and a test about a locked spool would fail for the wrong reason.
std::filesystem::path make_perch(std::string_view name) {
  auto dir = *store::perch_dir(name);
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(store::write_info(dir, store::InfoJson::make(std::string(name), "now", 1, "sess", "ready_agent")));
  EXPECT_TRUE(store::spool_count(dir).has_value());  // the database exists, in WAL mode
  return dir;
}

// Reads one byte from `fd`, waiting at most 30 s.
bool read_byte(int fd) {
  // A closed pipe also wakes poll, but read then returns 0, so a peer that exits without writing
  // gives false at once instead of after the full wait.
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  return ::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1;
}

// Another process that holds the spool's write lock (an open BEGIN IMMEDIATE) until released.
class SpoolLockHolder {
 public:
  // Returns once the child has the lock or has failed: the child writes its byte only after BEGIN
  // IMMEDIATE has succeeded. If it exits earlier, the last write end of the pipe closes, the
  // parent reads end of file and held_ stays false.
  explicit SpoolLockHolder(const std::filesystem::path& dir) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened after the fork, because an SQLite connection must not be carried from one process
      // into another.
      auto db = store::spool_open(dir);
      if (!db || !db->exec("BEGIN IMMEDIATE")) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      // Ends on the release byte, on end of file when the test process is gone, or after 30 s, so
      // a forgotten holder cannot keep the lock for ever.
      read_byte(release[0]);
      ::_exit(0);  // the connection goes with the process; the transaction is rolled back
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    held_ = pid_ > 0 && read_byte(ready[0]);
    ::close(ready[0]);
  }
  ~SpoolLockHolder() { release(); }
  bool held() const { return held_; }
  // Ends the holder and waits until it is gone, so the lock is free when this returns.
  void release() {
    // Covers a holder that never started as well as a second call: the destructor calls release()
    // again after a test has done so itself.
    if (pid_ <= 0) return;
    if (::write(release_fd_, "x", 1) != 1) ::kill(pid_, SIGKILL);
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

class FunnelBusySpool : public HomeFixture {
 protected:
  void SetUp() override {
    // The data home has to be in place first, since the host takes its registry directory from it.
    HomeFixture::SetUp();
    host_ptr_.reset(new RegistryHost(open_registry_host("b-wanmsg")));
  }
  std::unique_ptr<RegistryHost> host_ptr_;
  const RegistryHost& host() const { return *host_ptr_; }
};

TEST_F(FunnelBusySpool, ASpoolLockedThroughEveryAttemptIsSpoolBusyAndLosesNothing) {
  const auto perch = make_perch("ling");
  const WanMessage msg{"ling", "orvek", "hello", "a:1"};
  std::vector<uint32_t> busy_attempts;
  // Each attempt waits 20 ms for the lock, there are at most 3 attempts, and the function is
  // called after a busy attempt that another one follows. Three busy attempts therefore give the
  // calls 1 and 2, and none after the last.
  const SpoolRetry retry{20ms, 3, [&](uint32_t n) { busy_attempts.push_back(n); }};
  {
    SpoolLockHolder holder(perch);
    ASSERT_TRUE(holder.held());
    testing::StderrCapture err;
    EXPECT_EQ(deliver_wan(msg, kPeer, store::owlery_dir(), host(), {.spool_retry = retry}), WanOutcome::SpoolBusy);
    const std::string lines = err.text();
    EXPECT_EQ(busy_attempts, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(testing::count_lines_with(lines, "SPOOL_BUSY: the spool of 'ling' stayed locked through 3 attempts"),
              1u)
        << lines;
  }
  // Neither stored nor marked: the next copy of the message is taken.
  EXPECT_EQ(store::spool_seen(perch, "a:1").value_or(true), false);
  // This copy has the same op id as the one that failed. Had the failed delivery marked "a:1" as
  // seen, the answer here would be Duplicate.
  EXPECT_EQ(deliver_wan(msg, kPeer, store::owlery_dir(), host(), {.spool_retry = retry}), WanOutcome::Spooled);
  EXPECT_EQ(store::spool_count(perch).value_or(-1), 1);
}

TEST_F(FunnelBusySpool, ASpoolFreedBetweenAttemptsStoresTheMessageOnce) {
  const auto perch = make_perch("ling");
  SpoolLockHolder holder(perch);
  ASSERT_TRUE(holder.held());
  std::vector<uint32_t> busy_attempts;
  // Runs inside deliver_wan, between the first and the second attempt. release() waits for the
  // holder to exit, so the second attempt finds the lock free and busy_attempts ends as {1}.
  const SpoolRetry retry{20ms, 3, [&](uint32_t n) {
                           busy_attempts.push_back(n);
                           holder.release();
                         }};
  const WanMessage msg{"ling", "orvek", "hello", "a:1"};
  EXPECT_EQ(deliver_wan(msg, kPeer, store::owlery_dir(), host(), {.spool_retry = retry}), WanOutcome::Spooled);
  EXPECT_EQ(busy_attempts, std::vector<uint32_t>{1});
  auto rows = store::spool_peek(perch);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "hello");
}

TEST_F(FunnelBusySpool, ContendedSpoolWritesFromSeveralProcessesAreNeverNoPerch) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  constexpr int kMessages = 8;
  const auto perch = make_perch("ling");
  // A short busy timeout, so that contention shows within a few messages.
  const SpoolRetry retry{10ms, 3, nullptr};
  // Serves as both op id and body, so that a stored row can be matched with its seen mark at the
  // end.
  auto op_id = [](int p, int t, int m) { return fmt::format("p{}-t{}-m{}", p, t, m); };

  struct Child {
    pid_t pid;
    int out;
  };
  std::vector<Child> children;
  for (int p = 0; p < kProcesses; ++p) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // One SPOOL_BUSY line per busy message would only be noise here.
      int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) ::dup2(null, 2);
      // Indexed by the numeric value of WanOutcome, one slot for each of the six outcomes; the
      // report line and totals keep the same order.
      std::atomic<int> counts[6] = {};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The rest can be captured by reference, as the threads are joined before it goes out
        // of scope.
        threads.emplace_back([&, t] {
          for (int m = 0; m < kMessages; ++m) {
            const std::string id = op_id(p, t, m);
            const WanMessage msg{"ling", "orvek", id, id};
            ++counts[static_cast<int>(deliver_wan(msg, kPeer, store::owlery_dir(), host(), {.spool_retry = retry}))];
          }
        });
      }
      for (auto& th : threads) th.join();
      const std::string report = fmt::format("{} {} {} {} {} {}\n", counts[0].load(), counts[1].load(),
                                             counts[2].load(), counts[3].load(), counts[4].load(), counts[5].load());
      ::_exit(::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    children.push_back({pid, fds[0]});
  }

  int totals[6] = {};
  for (const auto& c : children) {
    std::string report;
    char buf[128];
    pollfd pfd{c.out, POLLIN, 0};
    // Reads until end of file, which comes when the child exits. The parent closed its write end
    // before the next fork, so no later child holds this pipe open.
    while (::poll(&pfd, 1, 60000) == 1) {
      ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      report.append(buf, static_cast<size_t>(n));
    }
    ::close(c.out);
    int status = 0;
    // No report means that the child hung or died; killing it keeps waitpid from blocking for
    // ever.
    if (report.empty()) ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << c.pid;
    int v[6] = {};
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
    for (int i = 0; i < 6; ++i) totals[i] += v[i];
  }

  const int spooled = totals[static_cast<int>(WanOutcome::Spooled)];
  const int busy = totals[static_cast<int>(WanOutcome::SpoolBusy)];
  EXPECT_EQ(totals[static_cast<int>(WanOutcome::NoPerch)], 0);
  // All 3 * 4 * 8 = 96 messages must be either stored or reported busy, which leaves no room for
  // Duplicate, Refused or any other outcome.
  EXPECT_EQ(spooled + busy, kProcesses * kThreads * kMessages) << "busy " << busy;
  // Every stored message once, and exactly the stored ones marked seen.
  auto rows = store::spool_peek(perch);
  ASSERT_TRUE(rows.has_value());
  std::set<std::string> bodies;
  for (const auto& r : *rows) bodies.insert(r.body);
  EXPECT_EQ(rows->size(), static_cast<size_t>(spooled));
  EXPECT_EQ(bodies.size(), rows->size());
  int seen = 0;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int m = 0; m < kMessages; ++m) {
        auto s = store::spool_seen(perch, op_id(p, t, m));
        ASSERT_TRUE(s.has_value());
        seen += *s ? 1 : 0;
        // A message answered SpoolBusy must have neither a row nor a mark: a mark without a row
        // would turn its resend into a Duplicate and lose it.
        EXPECT_EQ(*s, bodies.contains(op_id(p, t, m))) << op_id(p, t, m);
      }
  EXPECT_EQ(seen, spooled);
}

}  // namespace
}  // namespace kiv::wan
