// Enqueue rate of the spool (a connection per call, as every store operation opens its own) against a plain
// SQLite loop of the same durability: WAL, one BEGIN IMMEDIATE transaction per message, one kept connection.
// The two halves take turns in rounds (a fresh directory each), so that changing load hits both alike; the
// last line is "ratio spool/plain R" of the medians. Usage: kiv-bench-spool [messages per round]. The gap is
// the connection per call: each one is the last connection to close, so SQLite checkpoints and deletes the log
// at every close, and a freshly opened log handle also syncs its directory at the first commit (about 5 syncs
// per message against 1 for the kept connection). Exits 1, saying what failed, when a write fails.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/store/spool.hpp"
#include "median.hpp"
#include "support/temp_dir.hpp"

using kiv::bench::median;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
int messages = 2000;  // per round and half

std::string body_of(int i) { return fmt::format("<EVENT type=\"msg\" from=\"a\">message {}</EVENT>", i); }

bool check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

double run_spool(const fs::path& dir) {
  auto start = Clock::now();
  for (int i = 0; i < messages; ++i) {
    auto stored = kiv::store::spool_enqueue(dir, "bench", body_of(i), fmt::format("bench:{}", i));
    if (!stored) {
      std::fprintf(stderr, "spool_enqueue %d failed: %s\n", i, stored.error().to_string().c_str());
      return 0;
    }
    if (!*stored) {
      std::fprintf(stderr, "spool_enqueue %d stored nothing: its op id was taken as seen\n", i);
      return 0;
    }
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return messages / took.count();
}

double run_plain(const fs::path& dir) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2((dir / "spool.db").c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", (dir / "spool.db").c_str(), db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return 0;
  }
  bool ok = check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal") &&
            check(sqlite3_exec(db,
                               "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                               "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
                               "DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0);"
                               "CREATE TABLE wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)",
                               nullptr, nullptr, nullptr),
                  db, "schema");
  sqlite3_stmt* mark = nullptr;
  sqlite3_stmt* store = nullptr;
  ok = ok &&
       check(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)", -1, &mark,
                                nullptr),
             db, "prepare") &&
       check(sqlite3_prepare_v2(db,
                                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                "VALUES (?1, ?2, ?3, ?4, 0)",
                                -1, &store, nullptr),
             db, "prepare");
  auto start = Clock::now();
  for (int i = 0; ok && i < messages; ++i) {
    std::string op = fmt::format("bench:{}", i);
    std::string body = body_of(i);
    ok = check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_bind_text(mark, 1, op.data(), static_cast<int>(op.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(mark, 2, 1);
    ok = ok && check(sqlite3_step(mark), db, "mark");
    sqlite3_reset(mark);
    sqlite3_bind_text(store, 1, "bench", 5, SQLITE_STATIC);
    sqlite3_bind_text(store, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(store, 3, 1);
    sqlite3_bind_int64(store, 4, 0);
    ok = ok && check(sqlite3_step(store), db, "store");
    sqlite3_reset(store);
    ok = ok && check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  sqlite3_finalize(mark);
  sqlite3_finalize(store);
  sqlite3_close_v2(db);
  return ok ? messages / took.count() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) messages = std::max(1, std::atoi(argv[1]));
  const kiv::testing_support::TempDir tmp("kiv-bench-spool");
  const fs::path& root = tmp.path();
  std::vector<double> spool, plain;
  for (int r = 0; r < kRounds; ++r) {
    spool.push_back(run_spool(root / fmt::format("spool{}", r)));
    plain.push_back(run_plain(root / fmt::format("plain{}", r)));
    if (spool.back() <= 0 || plain.back() <= 0) break;
    std::printf("round %d: spool_enqueue %.0f msg/s, plain sqlite %.0f msg/s\n", r + 1, spool.back(), plain.back());
    std::fflush(stdout);
  }
  if (std::ranges::min(spool) <= 0 || std::ranges::min(plain) <= 0) return 1;
  double s = median(spool), p = median(plain);
  std::printf("spool_enqueue median %.0f msg/s (connection per call)\n", s);
  std::printf("plain sqlite  median %.0f msg/s (kept connection)\n", p);
  std::printf("ratio spool/plain %.2f\n", s / p);
  return 0;
}
