// SQLite connections of the spool and the agent registry. Every store operation opens its own connection
// (read-write, create, URI, no-mutex: one thread uses it), runs configure_db on it (busy timeout from
// KIV_REGISTRY_BUSY_TIMEOUT_MS, then WAL, retried up to 200 times while the database is busy) and closes it.
// Thin RAII wrappers: a Db owns its connection, a Statement its prepared statement; texts are bound with
// their byte length, and typed column reads refuse a value of another storage class.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/io_error.hpp"
#include "kiv/store/pause.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::store {

struct DbError {
  int code = 0;  // SQLite extended result code; 0 when the error is a directory failure
  std::string message;
  std::optional<IoError> io;

  int primary() const { return code & 0xff; }
  // SQLITE_BUSY or SQLITE_LOCKED: another connection held the lock longer than the busy timeout.
  bool is_busy() const;
  // SQLite's message with its code ("database is locked (code 5)"), or the I/O error's text.
  std::string to_string() const;
  static DbError from_io(IoError error);
};

template <class T>
using DbResult = std::expected<T, DbError>;

class Statement;

class Db {
 public:
  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // sqlite3_open_v2 with READWRITE | CREATE | URI | NOMUTEX | NOFOLLOW on the file in its directory's resolved
  // path (links above it are followed); the file is created 0600 when missing, and a link, another user's file
  // or anything but a regular file there is refused (prepare_private_db).
  static DbResult<Db> open(const std::filesystem::path& path);

  // Runs a statement batch (sqlite3_exec), rows discarded.
  DbResult<void> exec(const char* sql);
  DbResult<Statement> prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  sqlite3* raw() const { return db_; }
  DbError last_error(int code) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2 ...).
  DbResult<void> bind_text(int index, std::string_view text);
  DbResult<void> bind_int64(int index, int64_t value);
  // One step: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps to completion, rows discarded.
  DbResult<void> run();

  ColumnType column_type(int index) const;
  // Nullopt when the column's value is of another storage class (text must also be valid UTF-8).
  std::optional<int64_t> column_int64(int index) const;
  std::optional<std::string> column_text(int index) const;

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// KIV_REGISTRY_BUSY_TIMEOUT_MS (a positive decimal, optional '+'), else 5000 ms; read at every call.
std::chrono::milliseconds busy_timeout();

// How configure_db sets a connection up.
struct DbSetup {
  // SQLite's busy timeout; none: busy_timeout(), read at the call.
  std::optional<std::chrono::milliseconds> busy_timeout;
  // The pause between two busy attempts of the switch to WAL.
  SleepFn pause = sleep_pause;
};

// The busy timeout, then "PRAGMA journal_mode=WAL" with up to 200 attempts while busy or locked, pausing
// (i mod 10) + 5 ms after attempt i. Success also when every attempt was busy.
DbResult<void> configure_db(Db& db, const DbSetup& setup = {});
// Db::open followed by configure_db.
DbResult<Db> open_store_db(const std::filesystem::path& path, const DbSetup& setup = {});

}  // namespace kiv::store
