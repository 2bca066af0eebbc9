/*
 * Looks up the pid or address of an agent by id in a SQLite table, deletes single rows and clears
 * out those whose agent is no longer alive. The public functions reach the table through
 * agents_open, which makes the directory and the table when absent, so even a lookup can create an
 * empty registry. Lookups turn a failure into an empty optional, while removal and pruning hand
 * the DbError on.
 */
#include "kiv/store/registry.hpp"

#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

// With id as primary key, a lookup meets at most one row and a delete removes at most one. IF NOT
// EXISTS lets every open run this.
constexpr const char* kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
constexpr std::string_view kPidLookup = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kAddressLookup = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kAllAgents = "SELECT id, pid FROM agents";
constexpr std::string_view kDelete = "DELETE FROM agents WHERE id = ?1";

std::optional<uint32_t> as_pid(std::optional<int64_t> v) {
  // SQLite integers are signed and 64 bits wide. 4294967295 passes; -1 and 4294967296 give none,
  // where a bare cast would wrap them to 4294967295 and 0.
  if (!v || *v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The first row of a one-column lookup by id, positioned for reading; none on any failure or no row.
std::optional<Statement> lookup(Db& db, std::string_view sql, std::string_view id) {
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind_text(1, id)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  // Moved out still standing on its row, so the caller reads column 0 without another step.
  // Callers declare the Db before the statement, so the statement is destroyed first.
  return std::move(*stmt);
}

// An id without a row is no error, since DELETE then matches nothing.
DbResult<void> delete_agent(Db& db, std::string_view id) {
  auto stmt = db.prepare(kDelete);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, id); !b) return b;
  return stmt->run();
}

}  // namespace

DbResult<Db> agents_open(const fs::path& dir) {
  // SQLite creates a database file but not its directory, so the directory has to come first.
  if (auto made = create_private_dirs(dir); !made) return std::unexpected(DbError::from_io(made.error()));
  auto db = open_store_db(dir / ".registry");
  if (!db) return db;
  if (auto made = db->exec(kCreateAgents); !made) return std::unexpected(made.error());
  return db;
}

std::optional<uint32_t> agents_pid_of(std::string_view id, const fs::path& dir) {
  auto db = agents_open(dir);
  if (!db) return std::nullopt;
  auto stmt = lookup(*db, kPidLookup, id);
  if (!stmt) return std::nullopt;
  return as_pid(stmt->column_int64(0));
}

std::optional<std::string> agents_address_of(std::string_view id, const fs::path& dir) {
  auto db = agents_open(dir);
  if (!db) return std::nullopt;
  auto stmt = lookup(*db, kAddressLookup, id);
  if (!stmt) return std::nullopt;
  return stmt->column_text(0);
}

std::optional<std::string> agents_lookup_address(std::string_view id, const fs::path& dir) {
  if (auto pruned = agents_prune_dead(dir); !pruned) {
    // A damaged registry hides every agent in it: said, at most once a second, rather than a silent miss.
    const std::string file = (dir / ".registry").string();
    // The limit is keyed by the file, so lookups of different ids in one registry share it.
    diag_line_limited(file, fmt::format("AGENT_REGISTRY_UNREADABLE: {} cannot be read; no agent in it is reached "
                                        "over TCP ('{}' looked up): {}",
                                        escape_control(file), escape_control(id),
                                        escape_control(pruned.error().to_string())));
  }
  // Tried even after a failed prune, on a connection of its own.
  return agents_address_of(id, dir);
}

DbResult<void> agents_remove(std::string_view id, const fs::path& dir) {
  auto db = agents_open(dir);
  if (!db) return std::unexpected(db.error());
  return delete_agent(*db, id);
}

DbResult<void> agents_prune_dead(const fs::path& dir) {
  auto db = agents_open(dir);
  if (!db) return std::unexpected(db.error());
  std::vector<std::pair<std::string, uint32_t>> agents;
  {
    // The enclosing block ends this SELECT before rows are deleted on the same connection.
    auto stmt = db->prepare(kAllAgents);
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto more = stmt->step();
      if (!more || !*more) break;
      auto id = stmt->column_text(0);
      auto pid = as_pid(stmt->column_int64(1));
      if (!id || !pid) continue;  // unreadable rows are neither tested nor deleted
      agents.emplace_back(std::move(*id), *pid);
    }
  }
  // Every row is tested before the first deletion.
  std::vector<std::string> dead;
  for (const auto& [id, pid] : agents)
    if (!agent_alive(id, pid, dir)) dead.push_back(id);
  // The first failed deletion ends the prune and is returned; rows deleted before it stay deleted.
  for (const auto& id : dead)
    if (auto done = delete_agent(*db, id); !done) return done;
  return {};
}

}  // namespace kiv::store
