#include "kiv/net/presence_log.hpp"

namespace kiv::net {

void PresenceLog::publish(std::string kind, uint64_t conn_id, std::string remote_id_hex) {
  std::lock_guard lock(mu_);
  ipc::NetPresenceEvent ev{next_seq_++, std::move(kind), conn_id, std::move(remote_id_hex)};
  events_.push_back(ev);
  while (events_.size() > capacity_) events_.pop_front();
  if (subscriber_) (void)subscriber_->write(ipc::net_presence_envelope(ev));
}

void PresenceLog::attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  subscriber_ = std::move(writer);
  for (const auto& ev : events_)
    if (ev.seq >= from_seq) (void)subscriber_->write(ipc::net_presence_envelope(ev));
}

bool PresenceLog::detach(const ipc::ClientWriter* writer) {
  std::lock_guard lock(mu_);
  if (!subscriber_ || subscriber_.get() != writer) return false;
  subscriber_.reset();
  return true;
}

uint64_t PresenceLog::next_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

}  // namespace kiv::net
