// The "exit" a session owes its subscribers. Once the child has ended, every subscription then attached, and
// every one attached after, is owed one "exit", written by the pumps of its client after the last frame they
// write: a client's "exit" waits until every pump of that client in the session has ended, so no output follows
// it. The exit watcher waits until each owed "exit" has been written (or its client's writes failed) before the
// session leaves the table. Any thread; `mu_` is a leaf, taken under the session's log lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>

#include "kiv/broker/lock_ranks.hpp"
#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/frame.hpp"

namespace kiv::broker {

class ExitNotices {
 public:
  using EnvelopePtr = std::shared_ptr<const ipc::Envelope>;

  // A pump for `writer` is about to start; every started pump ends with pump_ended, also one that never ran.
  void pump_starting(const ipc::ClientWriterPtr& writer);
  // The child ended with `exit`; from now on owe() counts.
  void set_exit(EnvelopePtr exit);
  // One subscription of `writer` is owed the "exit" (once set), unless its client has no pump left in the
  // session: then its writes have failed and there is no one to write it.
  void owe(const ipc::ClientWriterPtr& writer);
  // A pump of `writer` ended; `writes_ok` is false when its last write failed. The last pump of a client
  // writes the "exit"s it is owed.
  void pump_ended(const ipc::ClientWriterPtr& writer, bool writes_ok);
  // Waits until every owed "exit" is written or given up, at most `limit`; whether none is owed.
  bool wait_delivered(std::chrono::milliseconds limit);

 private:
  struct Client {
    size_t pumps = 0;
    size_t owed = 0;
  };

  RankedMutex<kExitNoticesRank> mu_;
  ConditionFor<decltype(mu_)> delivered_;
  EnvelopePtr exit_;
  std::map<const ipc::ClientWriter*, Client> clients_;
  size_t owed_ = 0;  // over all clients
};

using ExitNoticesPtr = std::shared_ptr<ExitNotices>;

}  // namespace kiv::broker
