// The presence log of a network host: sequence-numbered "connected"/"disconnected" events (the newest 4096)
// and at most one subscriber, who gets a replay from its chosen sequence number and then every new event,
// served from the log at its own pace by a pump of its own (see subscriber_feed.hpp); one that falls so far
// behind that the event it needs next has left the log goes on from the oldest kept, its client seeing the
// jump in the sequence numbers. One internal lock, the core's; no client's writer is taken under it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/net/subscriber_feed.hpp"

namespace kiv::net {

inline constexpr size_t kPresenceCapacity = 4096;

class PresenceLog {
 public:
  explicit PresenceLog(size_t capacity = kPresenceCapacity) : capacity_(capacity) {}
  // Ends the subscriber's pump.
  ~PresenceLog();
  PresenceLog(const PresenceLog&) = delete;
  PresenceLog& operator=(const PresenceLog&) = delete;

  void publish(std::string kind, uint64_t conn_id, std::string remote_id_hex);
  // Replaces the subscriber (the old one gets no notice) and replays the kept events from `from_seq` on.
  void attach(ipc::ClientWriterPtr writer, uint64_t from_seq);
  // Clears the subscriber only when it is this very writer; returns whether it was.
  bool detach(const ipc::ClientWriter* writer);

  uint64_t next_seq() const;
  // Whether a subscriber is set (a failed write drops it).
  bool subscribed() const;

 private:
  using Core = FeedCore<ipc::NetPresenceEvent>;

  const size_t capacity_;
  const std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace kiv::net
