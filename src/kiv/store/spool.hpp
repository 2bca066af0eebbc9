// The message spool <perch>/spool.db of a session: WAN messages waiting for the agent, and the set of WAN
// operation ids already handled (wan_seen). spool_enqueue stores a message and marks its op id seen in one
// BEGIN IMMEDIATE transaction, which is what makes a message land exactly once across threads and processes.
// Every call opens, configures and closes its own connection; .has-messages is touched after each new message.
// The writers' overloads that take a busy timeout use it for their connection instead of busy_timeout().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/db.hpp"

namespace kiv::store {

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
  bool operator==(const SpoolRow&) const = default;
};

// Creates the directory (0700; one another user can write, or not ours, is refused), opens spool.db and makes
// sure of its schema.
DbResult<Db> spool_open(const std::filesystem::path& dir);
DbResult<Db> spool_open(const std::filesystem::path& dir, std::chrono::milliseconds busy);
DbResult<void> spool_purge_expired(Db& db);
// Says on stderr that the spool of `session` cannot be opened or written (a SPOOL_UNUSABLE line with SQLite's
// text), at most once a second per session: a damaged spool or a full disk must not go unseen, nor flood.
// `now` is the reading the second is counted from.
void spool_report_unusable(std::string_view session, const DbError& error,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void spool_touch_marker(const std::filesystem::path& dir);

DbResult<bool> spool_seen(const std::filesystem::path& dir, std::string_view op_id);
DbResult<bool> spool_seen(const std::filesystem::path& dir, std::string_view op_id, std::chrono::milliseconds busy);
// True when this call inserted the mark.
DbResult<bool> spool_mark_seen(const std::filesystem::path& dir, std::string_view op_id);
DbResult<bool> spool_mark_seen(const std::filesystem::path& dir, std::string_view op_id,
                               std::chrono::milliseconds busy);
// True when the message was stored and its op id marked by this call; false when the id was seen already.
DbResult<bool> spool_enqueue(const std::filesystem::path& dir, std::string_view from_id, std::string_view body,
                             std::string_view op_id);
DbResult<bool> spool_enqueue(const std::filesystem::path& dir, std::string_view from_id, std::string_view body,
                             std::string_view op_id, std::chrono::milliseconds busy);
// Removes expired rows, then lists the pending ones in ascending id order.
DbResult<std::vector<SpoolRow>> spool_peek(const std::filesystem::path& dir);
// Pending, unexpired rows; removes nothing.
DbResult<int64_t> spool_count(const std::filesystem::path& dir);

}  // namespace kiv::store
