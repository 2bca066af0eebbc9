#include "kiv/store/db.hpp"

#include <sqlite3.h>

#include <thread>

#include "store_fixture.hpp"

namespace kiv::store {
namespace {

using testing::write_file;
namespace fs = std::filesystem;

class Database : public testing::TempHomeTest {};

std::string journal_mode(Db& db) {
  auto stmt = db.prepare("PRAGMA journal_mode");
  if (!stmt || !stmt->step()) return "?";
  return stmt->column_text(0).value_or("?");
}

TEST_F(Database, BusyTimeoutFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int64_t ms;
  } cases[] = {
      {{}, 5000},     {"", 5000},       {"0", 5000},    {"abc", 5000}, {"-5", 5000},
      {" 250", 5000}, {"250ms", 5000},  {"250", 250},   {"+250", 250}, {"18446744073709551616", 5000},
      {"\xff", 5000}, {"4294967296", 4294967296},
  };
  for (const auto& c : cases) {
    if (c.value) env_set("KIV_REGISTRY_BUSY_TIMEOUT_MS", *c.value);
    else env_unset("KIV_REGISTRY_BUSY_TIMEOUT_MS");
    EXPECT_EQ(busy_timeout().count(), c.ms) << c.value.value_or("<unset>");
  }
  // A setting beyond what SQLite can take is clamped, not fatal.
  auto db = Db::open(home() / "big.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(configure_db(*db));
}

TEST_F(Database, SwitchesToWalAtTheFirstAttempt) {
  std::vector<int64_t> pauses;
  auto sleep = [&](std::chrono::milliseconds p) { pauses.push_back(p.count()); };
  auto db = Db::open(home() / "a.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(configure_db(*db, {.pause = sleep}));
  EXPECT_EQ(journal_mode(*db), "wal");
  auto again = Db::open(home() / "a.db");
  ASSERT_TRUE(again);
  ASSERT_TRUE(configure_db(*again, {.pause = sleep}));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(Database, NotADatabaseFailsAtOnce) {
  write_file(home() / "junk.db", std::string(4096, 'x'));
  std::vector<int64_t> pauses;
  auto db = Db::open(home() / "junk.db");
  ASSERT_TRUE(db);
  auto r = configure_db(*db, {.pause = [&](std::chrono::milliseconds p) { pauses.push_back(p.count()); }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary(), SQLITE_NOTADB);
  EXPECT_TRUE(pauses.empty());
}

// A rollback-journal database whose write lock another connection holds refuses the switch to WAL.
class BusyDatabase : public Database {
 protected:
  void SetUp() override {
    auto h = Db::open(home() / "busy.db");
    ASSERT_TRUE(h);
    holder_ = std::move(*h);
    ASSERT_TRUE(holder_.exec("CREATE TABLE t (x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1);"));
  }
  Db holder_;
};

TEST_F(BusyDatabase, SucceedsAfterTwoHundredBusyAttempts) {
  env_set("KIV_REGISTRY_BUSY_TIMEOUT_MS", "1");
  std::vector<int64_t> pauses;
  auto db = Db::open(home() / "busy.db");
  ASSERT_TRUE(db);
  auto r = configure_db(*db, {.pause = [&](std::chrono::milliseconds p) {
    pauses.push_back(p.count());
    std::this_thread::sleep_for(p);
  }});
  EXPECT_TRUE(r);
  ASSERT_EQ(pauses.size(), 200u);
  int64_t total = 0;
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i], static_cast<int64_t>(i % 10 + 5));
    total += pauses[i];
  }
  EXPECT_EQ(total, 1900);
  holder_ = Db();
  EXPECT_EQ(journal_mode(*db), "delete");
}

TEST_F(BusyDatabase, StopsPausingOnceTheDatabaseTurnsFree) {
  env_set("KIV_REGISTRY_BUSY_TIMEOUT_MS", "1");
  int pauses = 0;
  auto db = Db::open(home() / "busy.db");
  ASSERT_TRUE(db);
  auto r = configure_db(*db, {.pause = [&](std::chrono::milliseconds) {
    if (++pauses == 3) holder_ = Db();  // closing rolls the holder's transaction back
  }});
  EXPECT_TRUE(r);
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(journal_mode(*db), "wal");
}

TEST_F(Database, TypedColumnsRefuseOtherStorageClasses) {
  auto db = open_store_db(home() / "t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (a, b)"));
  auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(ins);
  const std::string with_nul("x\0y", 3);
  ASSERT_TRUE(ins->bind_text(1, with_nul));
  ASSERT_TRUE(ins->bind_int64(2, -7));
  ASSERT_TRUE(ins->run());
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1.5, CAST(X'FF' AS TEXT))"));
  auto sel = db->prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), with_nul);
  EXPECT_FALSE(sel->column_int64(0).has_value());
  EXPECT_EQ(sel->column_int64(1), -7);
  ASSERT_EQ(sel->step(), true);
  EXPECT_FALSE(sel->column_int64(0).has_value());
  EXPECT_FALSE(sel->column_text(1).has_value());  // not UTF-8
  EXPECT_EQ(sel->step(), false);
}

}  // namespace
}  // namespace kiv::store
