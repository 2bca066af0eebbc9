#include "kiv/net/presence_log.hpp"

#include <fmt/format.h>

#include "kiv/ipc/codec.hpp"

namespace kiv::net {

std::string presence_eviction_notice(uint64_t resume_seq) {
  return fmt::format("net-presence-subscribe dropped: the client fell behind on presence events; resubscribe from seq {}",
                     resume_seq);
}

void PresenceLog::publish(std::string kind, uint64_t conn_id, std::string remote_id_hex) {
  std::lock_guard lock(mu_);
  ipc::NetPresenceEvent ev{next_seq_++, std::move(kind), conn_id, std::move(remote_id_hex)};
  events_.push_back(ev);
  while (events_.size() > capacity_) events_.pop_front();
  if (!subscriber_) return;
  auto body = ipc::encode_frame_body(ipc::net_presence_envelope(ev));
  if (!body || subscriber_->offer(std::move(*body))) return;
  subscriber_->evict(presence_eviction_notice(ev.seq));
  subscriber_.reset();
}

void PresenceLog::attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  std::lock_guard lock(mu_);
  std::vector<ipc::NetPresenceEvent> replay;
  for (const auto& ev : events_)
    if (ev.seq >= from_seq) replay.push_back(ev);
  subscriber_.reset();
  subscriber_ = std::make_unique<SubscriberFeed>(std::move(writer), [replay = std::move(replay)](ipc::ClientWriter& w) {
    for (const auto& ev : replay)
      if (!w.write(ipc::net_presence_envelope(ev))) return false;
    return true;
  });
}

bool PresenceLog::detach(const ipc::ClientWriter* writer) {
  std::lock_guard lock(mu_);
  if (!subscriber_ || subscriber_->writer() != writer) return false;
  subscriber_.reset();
  return true;
}

uint64_t PresenceLog::next_seq() const {
  std::lock_guard lock(mu_);
  return next_seq_;
}

bool PresenceLog::subscribed() const {
  std::lock_guard lock(mu_);
  return subscriber_ != nullptr;
}

}  // namespace kiv::net
