// The presence log of a network host: sequence-numbered "connected"/"disconnected" events (the newest 4096)
// and at most one subscriber, who gets a replay from its chosen sequence number and then every new event.
// One internal lock; it is taken before the subscriber's ClientWriter lock and never the other way round.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/net_payloads.hpp"

namespace kiv::net {

inline constexpr size_t kPresenceCapacity = 4096;

class PresenceLog {
 public:
  explicit PresenceLog(size_t capacity = kPresenceCapacity) : capacity_(capacity) {}

  void publish(std::string kind, uint64_t conn_id, std::string remote_id_hex);
  // Replaces the subscriber (the old one gets no notice) and replays the kept events from `from_seq` on.
  void attach(ipc::ClientWriterPtr writer, uint64_t from_seq);
  // Clears the subscriber only when it is this very writer; returns whether it was.
  bool detach(const ipc::ClientWriter* writer);

  uint64_t next_seq() const;

 private:
  mutable std::mutex mu_;
  std::deque<ipc::NetPresenceEvent> events_;
  uint64_t next_seq_ = 0;
  size_t capacity_;
  ipc::ClientWriterPtr subscriber_;
};

}  // namespace kiv::net
