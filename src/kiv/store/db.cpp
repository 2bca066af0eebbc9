#include "kiv/store/db.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/store/private_path.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {
constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
constexpr int kWalAttempts = 200;
constexpr const char* kWalPragma = "PRAGMA journal_mode=WAL";

bool busy_code(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}
}  // namespace

std::string DbError::to_string() const {
  if (io) return io->message;
  return message;
}

bool DbError::is_busy() const { return !io && busy_code(code); }

DbError DbError::from_io(IoError error) {
  DbError e;
  e.message = error.message;
  e.io = std::move(error);
  return e;
}

// ---- Db ----

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Closing with a transaction still open rolls it back.
Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

DbResult<Db> Db::open(const std::filesystem::path& path) {
  // A file of ours only, never through a link; made 0600 once SQLite has created it, before any -wal or -shm
  // (which take the database's mode) exists. The directory is private, so nobody reaches it meanwhile.
  if (auto ready = prepare_private_db(path); !ready) return std::unexpected(DbError::from_io(ready.error()));
  // SQLite's NOFOLLOW refuses a link in any component of the name, and links above the data home are the
  // machine's own layout (/home, /var, TMPDIR): SQLite gets the directory resolved, the file itself unfollowed.
  // The directories from the data home down were checked as the user's alone, so nobody else can repoint one.
  std::error_code ec;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path resolved = fs::canonical(dir, ec);
  const fs::path named = ec ? path : resolved / path.filename();
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(
      named.c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    DbError e{rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc), {}};
    if (handle) sqlite3_close_v2(handle);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(handle, 1);
  Db db(handle);
  if (auto ready = prepare_private_db(path); !ready) return std::unexpected(DbError::from_io(ready.error()));
  return db;
}

DbError Db::last_error(int code) const {
  return DbError{code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code), {}};
}

DbResult<void> Db::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  return Statement(db_, stmt);
}

int64_t Db::changes() const { return sqlite3_changes64(db_); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

DbResult<void> Statement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc, sqlite3_errmsg(db_), {}});
  return {};
}

DbResult<void> Statement::bind_int64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc, sqlite3_errmsg(db_), {}});
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(DbError{rc, sqlite3_errmsg(db_), {}});
}

DbResult<void> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::optional<int64_t> Statement::column_int64(int index) const {
  if (column_type(index) != ColumnType::Integer) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Statement::column_text(int index) const {
  if (column_type(index) != ColumnType::Text) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  std::string text(data ? data : "", static_cast<size_t>(size));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// ---- setup ----

std::chrono::milliseconds busy_timeout() {
  auto ms = env_get_u64("KIV_REGISTRY_BUSY_TIMEOUT_MS");
  if (!ms || *ms == 0) return kDefaultBusyTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*ms, INT64_MAX)));
}

DbResult<void> configure_db(Db& db, const DbSetup& setup) {
  // SQLite takes an int: longer settings are clamped to the largest value it can hold.
  int64_t ms = std::clamp<int64_t>(setup.busy_timeout.value_or(busy_timeout()).count(), 0, INT_MAX);
  int rc = sqlite3_busy_timeout(db.raw(), static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(db.last_error(rc));
  for (int i = 0; i < kWalAttempts; ++i) {
    rc = sqlite3_exec(db.raw(), kWalPragma, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if (!busy_code(rc)) return std::unexpected(db.last_error(rc));
    setup.pause(std::chrono::milliseconds(i % 10 + 5));
  }
  // Still busy after every attempt: the connection goes on in the journal mode the database has.
  return {};
}

DbResult<Db> open_store_db(const std::filesystem::path& path, const DbSetup& setup) {
  auto db = Db::open(path);
  if (!db) return db;
  if (auto configured = configure_db(*db, setup); !configured) return std::unexpected(configured.error());
  return db;
}

}  // namespace kiv::store
