/*
 * Stores messages in a SQLite database per directory, along with the ids of operations already
 * taken, so that a message arriving twice is stored once. spool_enqueue writes both in one
 * transaction and then touches a marker file; spool_peek deletes expired messages and lists the
 * undelivered ones without marking them, so a second peek can return the same rows. Functions that
 * use rows by directory open their own connection through spool_open, which creates or extends the
 * tables. Callers share nothing but the files, and SQLite's locks order their writes; the busy
 * argument is the connection's lock timeout.
 */
#include "kiv/store/spool.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "kiv/base/clock.hpp"
#include "kiv/base/diag.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/private_path.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

// AUTOINCREMENT never reuses an id, even after the newest rows are deleted, so ordering by id
// gives the order of insertion.
constexpr const char* kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
// The primary key on op_id is what lets INSERT OR IGNORE detect a repeated operation.
constexpr const char* kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen ("
    "op_id TEXT PRIMARY KEY, "
    "at_ms INTEGER NOT NULL)";
// SQLite adds a NOT NULL column only with a default other than null; rows already there then read
// as 0, that is undelivered.
constexpr const char* kAddDelivered = "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred = "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";

// A message created at 1000 with a ttl of 60 is kept at 1060 and deleted from 1061 on. A ttl of 0
// never expires.
constexpr std::string_view kPurge = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kList =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
// The time test is the exact opposite of the one in kPurge, so expired rows not yet deleted are
// left out of the count.
constexpr std::string_view kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kSeenTest = "SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1";
constexpr std::string_view kMark = "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";
constexpr std::string_view kStore =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
// IMMEDIATE takes the write lock at the start, so another writer is waited for here and not
// halfway through the transaction.
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";

// created_at is in seconds because ttl_seconds is added to it; the marks in wan_seen use
// milliseconds.
int64_t now_secs() { return static_cast<int64_t>(unix_seconds()); }
int64_t now_millis_i64() { return static_cast<int64_t>(unix_millis()); }

// Runs a one-value query (COUNT(*)) with its parameter bound.
DbResult<int64_t> query_count(Db& db, std::string_view sql, const std::function<DbResult<void>(Statement&)>& bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind(*stmt); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) gives one row even over an empty table, so having none means the statement was not
  // such a query.
  if (!*row) return std::unexpected(DbError{SQLITE_MISUSE, "query returned no rows", {}});
  auto n = stmt->column_int64(0);
  if (!n) return std::unexpected(DbError{SQLITE_MISMATCH, "count is not an integer", {}});
  return *n;
}

// Inserts the mark; whether a row was inserted.
DbResult<bool> insert_mark(Db& db, std::string_view op_id, int64_t at_ms) {
  auto stmt = db.prepare(kMark);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, op_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_int64(2, at_ms); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  // Has to be read right after the insert on the same connection: 1 for a new op_id, 0 when OR
  // IGNORE passed over one already there.
  return db.changes() != 0;
}

}  // namespace

DbResult<Db> spool_open(const fs::path& dir) { return spool_open(dir, busy_timeout()); }

DbResult<Db> spool_open(const fs::path& dir, std::chrono::milliseconds busy) {
  if (auto made = create_private_dirs(dir); !made) return std::unexpected(DbError::from_io(made.error()));
  auto db = open_store_db(dir / "spool.db", {.busy_timeout = busy});
  if (!db) return db;
  if (auto made = db->exec(kCreateMessages); !made) return std::unexpected(made.error());
  // Databases made before these columns existed gain them here; on every other one the statements fail.
  (void)db->exec(kAddDelivered);
  (void)db->exec(kAddDeferred);
  if (auto made = db->exec(kCreateWanSeen); !made) return std::unexpected(made.error());
  return db;
}

DbResult<void> spool_purge_expired(Db& db) {
  int64_t now = now_secs();
  auto stmt = db.prepare(kPurge);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_int64(1, now); !b) return b;
  return stmt->run();
}

void spool_report_unusable(std::string_view session, const DbError& error, std::chrono::steady_clock::time_point now) {
  // The key names the session, so a report about one spool does not hold back a report about
  // another.
  if (!diag_due(fmt::format("spool of {}", session), now)) return;
  diag_line(fmt::format("SPOOL_UNUSABLE: the spool of '{}' cannot be opened or written; WAN messages to it are "
                        "answered NoPerch: {}",
                        escape_control(session), escape_control(error.to_string())));
}

void spool_touch_marker(const fs::path& dir) {
  (void)open_private_file(dir / ".has-messages", O_WRONLY | O_CREAT | O_TRUNC);
}

DbResult<bool> spool_seen(const fs::path& dir, std::string_view op_id) {
  return spool_seen(dir, op_id, busy_timeout());
}

DbResult<bool> spool_seen(const fs::path& dir, std::string_view op_id, std::chrono::milliseconds busy) {
  auto db = spool_open(dir, busy);
  if (!db) return std::unexpected(db.error());
  auto n = query_count(*db, kSeenTest, [&](Statement& s) { return s.bind_text(1, op_id); });
  if (!n) return std::unexpected(n.error());
  // The count is 0 or 1, as op_id is the primary key. The answer can be out of date once returned;
  // to claim an operation, rely on the result of spool_mark_seen or spool_enqueue.
  return *n > 0;
}

DbResult<bool> spool_mark_seen(const fs::path& dir, std::string_view op_id) {
  return spool_mark_seen(dir, op_id, busy_timeout());
}

DbResult<bool> spool_mark_seen(const fs::path& dir, std::string_view op_id, std::chrono::milliseconds busy) {
  // Taken before the open, so time spent waiting for a lock does not shift the mark.
  int64_t at_ms = now_millis_i64();
  auto db = spool_open(dir, busy);
  if (!db) return std::unexpected(db.error());
  return insert_mark(*db, op_id, at_ms);
}

DbResult<bool> spool_enqueue(const fs::path& dir, std::string_view from_id, std::string_view body,
                             std::string_view op_id) {
  return spool_enqueue(dir, from_id, body, op_id, busy_timeout());
}

DbResult<bool> spool_enqueue(const fs::path& dir, std::string_view from_id, std::string_view body,
                             std::string_view op_id, std::chrono::milliseconds busy) {
  int64_t at_ms = now_millis_i64();
  auto db = spool_open(dir, busy);
  if (!db) return std::unexpected(db.error());
  // Any failure below returns with the transaction open; closing the connection rolls it back.
  if (auto begun = db->exec(kBegin); !begun) return std::unexpected(begun.error());
  // Mark and message must share the transaction. If the mark were committed alone and the insert
  // then failed, a retry would be taken for a duplicate and the message lost.
  auto marked = insert_mark(*db, op_id, at_ms);
  if (!marked) return std::unexpected(marked.error());
  if (!*marked) {
    // A duplicate wrote nothing; the commit just ends the transaction and releases the lock. False
    // tells the caller that the message was already taken, and the marker is left alone.
    if (auto done = db->exec(kCommit); !done) return std::unexpected(done.error());
    return false;
  }
  int64_t created = now_secs();
  auto stmt = db->prepare(kStore);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, from_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_text(2, body); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_int64(3, created); !b) return std::unexpected(b.error());
  // A ttl of 0 keeps the message out of kPurge's reach, however old it grows.
  if (auto b = stmt->bind_int64(4, 0); !b) return std::unexpected(b.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  if (auto done = db->exec(kCommit); !done) return std::unexpected(done.error());
  // Touched only after the commit, so whoever reacts to the marker can find the row. A marker that
  // cannot be written does not undo the stored message, and the result is still true.
  spool_touch_marker(dir);
  return true;
}

DbResult<std::vector<SpoolRow>> spool_peek(const fs::path& dir) {
  auto db = spool_open(dir);
  if (!db) return std::unexpected(db.error());
  // kList has no expiry test of its own, so expired rows must be gone before it runs.
  if (auto purged = spool_purge_expired(*db); !purged) return std::unexpected(purged.error());
  auto stmt = db->prepare(kList);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<SpoolRow> rows;
  while (true) {
    auto more = stmt->step();
    // Once listing has started a failure only ends the list.
    if (!more || !*more) break;
    auto id = stmt->column_int64(0);
    auto from_id = stmt->column_text(1);
    auto body = stmt->column_text(2);
    auto created_at = stmt->column_int64(3);
    // A row with an unreadable column is left out of the list but stays in the table.
    if (!id || !from_id || !body || !created_at) continue;
    rows.push_back(SpoolRow{*id, std::move(*from_id), std::move(*body), *created_at});
  }
  return rows;
}

// Deletes nothing, unlike spool_peek. The count includes rows that spool_peek would skip as
// unreadable, so it can exceed the length of its list.
DbResult<int64_t> spool_count(const fs::path& dir) {
  auto db = spool_open(dir);
  if (!db) return std::unexpected(db.error());
  int64_t now = now_secs();
  return query_count(*db, kCount, [&](Statement& s) { return s.bind_int64(1, now); });
}

}  // namespace kiv::store
