// The broker's session table: session id to the handles of one terminal session. Any thread; the table's lock
// is held for one operation, taken before any session's log lock (lock_ranks.hpp), and no entry is destroyed
// under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/broker/inject_floor.hpp"
#include "kiv/broker/input_writer.hpp"
#include "kiv/broker/lock_ranks.hpp"
#include "kiv/broker/output_log.hpp"
#include "kiv/term/pty.hpp"
#include "kiv/term/reader.hpp"

namespace kiv::broker {

struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputWriter> input;
  term::OutputReader reader;
  OutputLogPtr output_log;  // the session's output, its subscribers and controller
  // Present when "spawn" named a translation binary that started; dropping it ends the inject worker.
  std::optional<TranslationHandle> translator;
};

// Where a session's input goes: its input writer, and its translator when it has one.
struct SessionInput {
  std::shared_ptr<InputWriter> input;
  std::optional<TranslationHandle> translator;
};

// The input of the first session serving an endpoint, with how long the table's lock was waited for and how
// many sessions the table held.
struct EndpointInput {
  std::optional<SessionInput> found;
  uint64_t waited_us = 0;
  size_t sessions = 0;
};

// The handles of one session that resizing it needs, from one look-up.
struct SessionHandles {
  std::shared_ptr<term::PtySession> pty;
  OutputLogPtr log;
};

struct SessionListing {
  uint64_t id = 0;
  std::string endpoint;
  OutputLogPtr log;
};

class SessionTable {
 public:
  void insert(uint64_t id, SessionEntry entry);
  // Takes the entry out, for the caller to let go with no lock held.
  std::optional<SessionEntry> remove(uint64_t id);

  // Copies of parts of an entry, none (null) for an id not in the table. `waited_us`, when given, gets how long
  // the table's lock was waited for.
  OutputLogPtr log(uint64_t id, uint64_t* waited_us = nullptr) const;
  std::optional<SessionHandles> handles(uint64_t id) const;
  std::optional<SessionInput> input(uint64_t id) const;
  EndpointInput input_for_endpoint(const std::string& endpoint) const;
  std::vector<SessionListing> list() const;

  // Kills the session's child; false for an id not in the table.
  bool kill(uint64_t id) const;
  // Detaches `writer` from the logs of those of `ids` still in the table, under the table's lock.
  void detach_client(const std::vector<uint64_t>& ids, const ClientWriterPtr& writer) const;

 private:
  mutable RankedMutex<kSessionTableRank> mu_;
  std::unordered_map<uint64_t, SessionEntry> entries_;  // under mu_
};

using SessionTablePtr = std::shared_ptr<SessionTable>;

}  // namespace kiv::broker
