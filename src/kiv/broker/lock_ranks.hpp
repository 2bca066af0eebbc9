// The broker's places in the lock order (base/ranked_mutex.hpp): the session table, then a session's output
// log, then the leaf locks, under which nothing ranked is taken but a client's writer lock (ipc,
// kClientWriterRank), the innermost of all. The journal lock is never held with another.
#pragma once

#include "kiv/base/ranked_mutex.hpp"

namespace kiv::broker {

inline constexpr LockRank kSessionTableRank{100, "broker session table"};
inline constexpr LockRank kOutputLogRank{110, "session output log"};
inline constexpr LockRank kInfoRecorderRank{120, "info recorder"};
inline constexpr LockRank kInjectFloorRank{120, "inject floor"};
inline constexpr LockRank kEffectJournalRank{120, "effect journal"};
inline constexpr LockRank kExitNoticesRank{120, "exit notices"};

}  // namespace kiv::broker
