// The broker's session table: session id to the handles of one terminal session. The table lock is taken
// before any session's log lock and only for lookups, insertions and removals (and the connection clean-up).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kiv/broker/inject_floor.hpp"
#include "kiv/broker/input_writer.hpp"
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

struct SessionTable {
  std::mutex mu;
  std::unordered_map<uint64_t, SessionEntry> entries;
};

using SessionTablePtr = std::shared_ptr<SessionTable>;

}  // namespace kiv::broker
