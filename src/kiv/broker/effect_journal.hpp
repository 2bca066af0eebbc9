// The effect journal: operations keyed by (scope, op_id) run until one completes, and never again after.
// Durable kinds leave "PENDING {scope} {op_id} {kind}" before and "DONE {scope} {op_id}" after the operation in
// the journal file, each line synced before the run goes on; the file is replayed when the journal opens, so
// completed durable keys survive a restart. A line counts only with its LF: a last line without one is a torn
// write (a crash or a full disk), no record, and is cut off when the journal opens so the next append starts a
// line of its own. Terminal input keys live in memory only. One run of a key at a time: a request that finds
// its key running waits for that run's outcome and then goes on as a repeat. One lock guards the sets and the
// file; it is released while the operation runs and is never held with any other lock (a leaf, lock_ranks.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kiv/base/io_error.hpp"
#include "kiv/broker/lock_ranks.hpp"
#include "kiv/platform/pty.hpp"

namespace kiv::broker {

enum class EffectKind : uint8_t { Pty = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

std::string_view effect_kind_name(EffectKind kind);
constexpr bool effect_kind_is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

struct EffectKey {
  uint64_t scope = 0;
  uint64_t op_id = 0;
  bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
  size_t operator()(const EffectKey& k) const noexcept {
    return std::hash<uint64_t>{}(k.scope * 0x9E3779B97F4A7C15ull ^ k.op_id);
  }
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

enum class RunOutcome { AppliedNow, AlreadyApplied };

enum class JournalRecord { Pending, Done };

struct JournalLine {
  JournalRecord record = JournalRecord::Pending;
  EffectKey key;
};

// One journal line read leniently: tokens split at whitespace, "PENDING" or "DONE" exactly, then two decimal
// u64 numbers (a leading '+' allowed); anything else is no record.
std::optional<JournalLine> parse_effect_key(std::string_view line);

struct JournalSets {
  EffectKeySet applied;
  EffectKeySet in_flight;
  // Bytes of the file up to its last LF: what lies beyond is a torn line.
  uint64_t whole_lines = 0;
};

// The sets a journal file leaves; a missing file gives empty sets, an unreadable or non-UTF-8 file fails with
// an error naming the file and the offset it failed at.
IoResult<JournalSets> replay_journal(const std::filesystem::path& path);
// The same from an open descriptor, read from offset 0.
IoResult<JournalSets> replay_journal_fd(int fd, const std::filesystem::path& shown);

class EffectJournal {
 public:
  using Operation = std::function<IoResult<void>()>;
  // How long a request waits for a run of its key that is under way, unless its caller says otherwise.
  static constexpr std::chrono::milliseconds kRunningWait{10000};

  // Creates the parent directory (private, refused when another user can write it), opens the file for
  // appending without following a link (0600, a regular file of ours), replays it and cuts a torn last line.
  static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);
  // A journal over an already open append descriptor and replayed sets; `shown` names the file in messages.
  EffectJournal(platform::OwnedFd file, JournalSets sets, std::filesystem::path shown = "the effect journal")
      : file_(std::move(file)), sets_(std::move(sets)), shown_(std::move(shown)) {}

  // Runs `op` unless the key is applied. While another run of the key is under way it first waits for that
  // run's outcome, up to `wait` (then fails, timed out): applied, it answers AlreadyApplied; failed, it runs.
  // The operation's own error, or a failed PENDING line, is returned. An operation that ran is AppliedNow
  // even when its DONE line cannot be written: the key is then applied for the journal's life (it runs again
  // after a restart) and a line on stderr names the file, the key and the error.
  IoResult<RunOutcome> run_once(uint64_t scope, uint64_t op_id, EffectKind kind, Operation op,
                                std::chrono::milliseconds wait = kRunningWait);

  bool is_applied(EffectKey key);
  bool is_in_flight(EffectKey key);

 private:
  // Writes the line and its LF, then forces it to the device; called with the lock held. A write that fails
  // part way is cut back off the file, so a torn line never joins the next one.
  IoResult<void> append_line(const std::string& line);

  RankedMutex<kEffectJournalRank> mu_;
  // Signalled when a run ends, for the requests that wait on its key.
  ConditionFor<RankedMutex<kEffectJournalRank>> run_ended_;
  platform::OwnedFd file_;
  JournalSets sets_;
  std::filesystem::path shown_;
  // The keys whose operation is running now (memory only; `in_flight` also keeps failed and replayed keys).
  EffectKeySet running_;
  // Where a torn line that could not be cut at once starts; cut before the next line goes in.
  std::optional<off_t> cut_to_;
};

}  // namespace kiv::broker
