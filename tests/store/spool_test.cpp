/*
 * Exercises the per-agent message spool, a SQLite database with a marker file beside it. An
 * enqueue records its operation id and stores the message together, so a repeated id stores
 * nothing; count and peek then read what is waiting. Raw SQL plants rows that enqueue would not
 * produce, such as aged, delivered, mistyped or older-schema ones. The later tests race threads
 * and processes on one operation id, and check how often an unusable spool is reported.
 */
#include "kiv/store/spool.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/clock.hpp"
#include "store_fixture.hpp"

namespace kiv::store {
namespace {

namespace fs = std::filesystem;

class Spool : public testing::TempHomeTest {
 protected:
  fs::path dir() const { return home() / "owlery" / "b-agent"; }

  // Runs SQL against the spool directly (rows of another writer, old schemas).
  void sql(const fs::path& d, const std::string& text) {
    auto db = open_store_db(d / "spool.db");
    ASSERT_TRUE(db);
    auto r = db->exec(text.c_str());
    ASSERT_TRUE(r) << r.error().to_string();
  }
  // Each failure, from opening to reading the column, gives -1, which no expected count or sum in
  // these tests equals.
  int64_t scalar(const fs::path& d, const std::string& text) {
    auto db = open_store_db(d / "spool.db");
    if (!db) return -1;
    auto stmt = db->prepare(text);
    if (!stmt || !stmt->step()) return -1;
    return stmt->column_int64(0).value_or(-1);
  }
};

// The result of stat is ignored and a missing marker reads as time zero, so callers check first
// that it exists.
timespec marker_mtime(const fs::path& d) {
  struct stat st {};
  ::stat((d / ".has-messages").c_str(), &st);
  return st.st_mtim;
}

// An enqueue has three results: an error, true for a message stored now, and false for an
// operation id already recorded.
TEST_F(Spool, EnqueueStoresOnceAndTouchesTheMarkerOnce) {
  auto first = spool_enqueue(dir(), "alice", "hello", "a:1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  ASSERT_TRUE(fs::exists(dir() / ".has-messages"));
  EXPECT_EQ(fs::file_size(dir() / ".has-messages"), 0u);
  auto before = marker_mtime(dir());
  // Long enough for a second touch to show up as a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = spool_enqueue(dir(), "alice", "hello again", "a:1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto after = marker_mtime(dir());
  EXPECT_EQ(after.tv_sec, before.tv_sec);
  EXPECT_EQ(after.tv_nsec, before.tv_nsec);
  auto rows = spool_peek(dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "alice");
  EXPECT_EQ((*rows)[0].body, "hello");
  // The row is stamped from the clock during the call, so a small difference is allowed.
  EXPECT_LE(std::abs((*rows)[0].created_at - static_cast<int64_t>(unix_seconds())), 2);
  EXPECT_EQ(spool_count(dir()), 1);
}

// mark_seen and enqueue share one record of operation ids. Marking an id first makes a later
// enqueue report a duplicate, store no row and leave the marker file uncreated.
TEST_F(Spool, MarkSeenBlocksALaterEnqueueAndKeepsTheFirstStamp) {
  EXPECT_EQ(spool_mark_seen(dir(), "a:1"), true);
  int64_t at = scalar(dir(), "SELECT at_ms FROM wan_seen WHERE op_id = 'a:1'");
  // The stamp is in milliseconds, so a rewritten one would differ after this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(spool_mark_seen(dir(), "a:1"), false);
  EXPECT_EQ(scalar(dir(), "SELECT at_ms FROM wan_seen WHERE op_id = 'a:1'"), at);
  EXPECT_EQ(spool_enqueue(dir(), "x", "y", "a:1"), false);
  EXPECT_EQ(spool_count(dir()), 0);
  EXPECT_EQ(spool_seen(dir(), "a:1"), true);
  EXPECT_EQ(spool_seen(dir(), "a:2"), false);
  EXPECT_FALSE(fs::exists(dir() / ".has-messages"));
}

TEST_F(Spool, OperationsOnAMissingDirectoryCreateAnEmptySpool) {
  // Each operation gets its own directory, because the first one to run would create the database
  // for the others.
  const fs::path d[] = {home() / "p1" / "x", home() / "p2" / "x", home() / "p3" / "x"};
  auto rows = spool_peek(d[0]);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(spool_count(d[1]), 0);
  EXPECT_EQ(spool_seen(d[2], "a"), false);
  for (const auto& p : d) EXPECT_TRUE(fs::exists(p / "spool.db"));
}

TEST_F(Spool, ADirectoryInPlaceOfTheDatabaseIsAnError) {
  fs::create_directories(dir() / "spool.db");
  EXPECT_FALSE(spool_enqueue(dir(), "a", "b", "c"));
  testing::write_file(home() / "file", "");
  // The path leads through a regular file, so the failure comes from the file system and the error
  // carries its `io` part.
  auto r = spool_count(home() / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().io.has_value());
}

TEST_F(Spool, ListsInStoringOrderWhateverTheTimestamps) {
  for (const char* body : {"x", "y", "z"}) ASSERT_EQ(spool_enqueue(dir(), "f", body, body), true);
  // Ids 1, 2 and 3 get times 99, 98 and 97, so ordering by time would reverse the list.
  sql(dir(), "UPDATE messages SET created_at = 100 - id");
  auto rows = spool_peek(dir());
  ASSERT_TRUE(rows);
  std::vector<std::string> bodies;
  for (const auto& r : *rows) bodies.push_back(r.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_LT((*rows)[0].id, (*rows)[1].id);
}

TEST_F(Spool, ExpiryAndDeliveredRules) {
  // This first call creates the tables that the raw inserts below need.
  ASSERT_TRUE(spool_count(dir()));
  const int64_t now = static_cast<int64_t>(unix_seconds());
  // A row expires when its ttl is above zero and its age exceeds it: 11 s against 10 is gone, 8 s
  // stays, and a ttl of 0 or -5 never expires. Delivered rows are neither counted nor listed, but
  // peek deletes them only once they have expired.
  struct Case {
    const char* body;
    int64_t age, ttl, delivered;
    bool counted, kept_by_peek, listed;
  } cases[] = {
      {"ttl 10, 11 s old", 11, 10, 0, false, false, false},
      {"ttl 10, 8 s old", 8, 10, 0, true, true, true},
      {"negative ttl", 100000, -5, 0, true, true, true},
      {"no ttl", 100000, 0, 0, true, true, true},
      {"delivered", 0, 0, 1, false, true, false},
      {"delivered, expired", 11, 10, 1, false, false, false},
  };
  for (const auto& c : cases)
    sql(dir(), fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                           "VALUES ('w', '{}', {}, {}, {})",
                           c.body, now - c.age, c.ttl, c.delivered));
  int64_t expect_count = 0;
  for (const auto& c : cases) expect_count += c.counted ? 1 : 0;
  // Three cases are counted. This has to run before the peek, which deletes the expired rows;
  // count only skips them.
  EXPECT_EQ(spool_count(dir()), expect_count);
  EXPECT_EQ(scalar(dir(), "SELECT COUNT(*) FROM messages"), 6);  // count removes nothing
  auto rows = spool_peek(dir());
  ASSERT_TRUE(rows);
  std::vector<std::string> listed, expect_listed;
  for (const auto& r : *rows) listed.push_back(r.body);
  for (const auto& c : cases) {
    if (c.listed) expect_listed.push_back(c.body);
    EXPECT_EQ(scalar(dir(), fmt::format("SELECT COUNT(*) FROM messages WHERE body = '{}'", c.body)),
              c.kept_by_peek ? 1 : 0)
        << c.body;
  }
  EXPECT_EQ(listed, expect_listed);
}

TEST_F(Spool, ExactlyTenSecondsOldIsCountedAndKept) {
  // The clock may tick between insertion and the check, so the boundary row is written relative to a
  // reading taken after the statement runs and retried when the second changed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt starts with an empty spool, so a row from an abandoned attempt cannot raise the
    // count.
    fs::remove_all(dir());
    ASSERT_TRUE(spool_count(dir()));
    int64_t now = static_cast<int64_t>(unix_seconds());
    // An age equal to the ttl is not yet expired: the row goes only when 10 becomes 11.
    sql(dir(), fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('w','b',{},10)",
                           now - 10));
    auto count = spool_count(dir());
    auto rows = spool_peek(dir());
    // The clock is compared before any expectation, because a tick during the calls could make the
    // row 11 s old and rightly expired.
    if (static_cast<int64_t>(unix_seconds()) != now) continue;
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    return;
  }
  GTEST_SKIP() << "clock kept ticking over a second boundary";
}

TEST_F(Spool, UnreadableRowsAreLeftOutOfTheList) {
  ASSERT_EQ(spool_enqueue(dir(), "f", "good", "1"), true);
  // Column affinity leaves these values as they are: a blob stays a blob in a text column, and 1.5
  // stays a float in an integer column. The third row is of text type, but the byte FF is not
  // valid UTF-8.
  sql(dir(), "INSERT INTO messages (from_id, body, created_at) VALUES (X'00FF', 'blob sender', 1)");
  sql(dir(), "INSERT INTO messages (from_id, body, created_at) VALUES ('f', 'float time', 1.5)");
  sql(dir(), "INSERT INTO messages (from_id, body, created_at) VALUES ('f', CAST(X'FF' AS TEXT), 1)");
  auto rows = spool_peek(dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "good");
}

TEST_F(Spool, OldSchemaGainsTheLaterColumns) {
  fs::create_directories(dir());
  {
    // Opened plainly and given just this table, so the delivered and deferred columns are absent
    // until the peek below upgrades the file.
    auto db = Db::open(dir() / "spool.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                         "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'row', 1)"));
  }
  auto rows = spool_peek(dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "old");
  // If either column were missing, the statement would not prepare and the result would be -1.
  EXPECT_EQ(scalar(dir(), "SELECT delivered + deferred FROM messages"), 0);
  EXPECT_EQ(spool_enqueue(dir(), "new", "row", "op"), true);
  EXPECT_EQ(spool_count(dir()), 2);
}

TEST_F(Spool, TextsKeepEveryByte) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after an embedded NUL; a plain literal would end there. The quote
  // in the sender would break a statement built by pasting text.
  const std::string op = "op\0id"s, body = "b\0dy \xe2\x80\x94 \"q\""s, from = "f'rom"s;
  ASSERT_EQ(spool_enqueue(dir(), from, body, op), true);
  // The id is compared over its full length, so the part before the NUL does not match.
  EXPECT_EQ(spool_seen(dir(), "op"), false);
  EXPECT_EQ(spool_seen(dir(), op), true);
  auto rows = spool_peek(dir());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, body);
  EXPECT_EQ((*rows)[0].from_id, from);
}

TEST_F(Spool, TwoPerchesKeepIndependentMarks) {
  const fs::path a = home() / "owlery" / "a", b = home() / "owlery" / "b";
  // An operation id is scoped to its directory: the same id is new in `b` but a duplicate the
  // second time in `a`.
  EXPECT_EQ(spool_enqueue(a, "f", "m", "op:1"), true);
  EXPECT_EQ(spool_enqueue(b, "f", "m", "op:1"), true);
  EXPECT_EQ(spool_enqueue(a, "f", "m", "op:1"), false);
  EXPECT_EQ(spool_count(a), 1);
  EXPECT_EQ(spool_count(b), 1);
}

// Sixteen contenders enqueue the same operation id, and exactly one may store it. The directory
// does not exist in the first round, so creating the database is contested too.
TEST_F(Spool, ExactlyOnceAcrossThreadsAndProcesses) {
  constexpr int kThreads = 8, kProcesses = 8, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string op = fmt::format("race:{}", round);
    const fs::path d = dir();
    // Children are forked before any thread of this test starts, and wait on a pipe for the start.
    int go[2];
    // Nothing is ever written to this pipe. Closing the parent's write end gives all the children
    // end of file at once, which starts them.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        // The read blocks until every write end is closed, so a child that kept its own copy would
        // wait forever.
        char c;
        (void)::read(go[0], &c, 1);
        // The exit code carries the result to the parent: 2 for an error, 1 for stored, 0 for a
        // duplicate.
        auto r = spool_enqueue(d, "proc", fmt::format("from process {}", p), op);
        ::_exit(!r ? 2 : (*r ? 1 : 0));
      }
      children.push_back(child);
    }
    ::close(go[0]);
    // The extra place is for the main thread, which arrives only after releasing the children, so
    // threads and processes start close together.
    std::latch start(kThreads + 1);
    std::atomic<int> stored{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto r = spool_enqueue(d, "thread", fmt::format("from thread {}", t), op);
        if (!r) ++failed;
        else if (*r) ++stored;
      });
    }
    ::close(go[1]);
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 1) ++stored;
      if (WEXITSTATUS(status) == 2) ++failed;
    }
    EXPECT_EQ(failed, 0) << op;
    EXPECT_EQ(stored, 1) << op;
    // Rounds share one spool and nothing is removed, so each round adds exactly one message.
    EXPECT_EQ(spool_count(d), round + 1) << op;
  }
}

// Times are passed in, so the limit is tested without sleeping. No state object is passed, so the
// last report of each session is remembered between calls; the names here are kept distinct to
// avoid meeting earlier reports.
TEST(SpoolReport, OneLineASecondPerSession) {
  using namespace std::chrono_literals;
  testing::StderrCapture err;
  const auto t0 = std::chrono::steady_clock::now();
  const DbError damaged{26, "file is not a database", {}};
  spool_report_unusable("ling-report", damaged, t0);
  // 999 ms after the first report is still too soon and prints nothing. Another session has its
  // own limit, and exactly one second is enough, which makes three lines from four calls.
  spool_report_unusable("ling-report", damaged, t0 + 999ms);
  spool_report_unusable("other-report", damaged, t0 + 10ms);
  spool_report_unusable("ling-report", damaged, t0 + 1s);
  const auto lines = testing::lines_with(err.text(), "SPOOL_UNUSABLE:");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "SPOOL_UNUSABLE: the spool of 'ling-report' cannot be opened or written; WAN messages to it are answered "
            "NoPerch: file is not a database");
  EXPECT_NE(lines[1].find("'other-report'"), std::string::npos);
  EXPECT_NE(lines[2].find("'ling-report'"), std::string::npos);
}

}  // namespace
}  // namespace kiv::store
