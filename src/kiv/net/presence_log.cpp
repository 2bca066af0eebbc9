/*
 * Publishing numbers an event and trims the log to capacity_ under the core's lock; attaching
 * registers a subscriber under that lock, then starts a pump that encodes and writes its events.
 */
#include "kiv/net/presence_log.hpp"

#include "kiv/ipc/codec.hpp"

namespace kiv::net {

PresenceLog::~PresenceLog() {
  std::lock_guard lock(core_->mu);
  core_->close();
}

void PresenceLog::publish(std::string kind, uint64_t conn_id, std::string remote_id_hex) {
  std::lock_guard lock(core_->mu);
  // Reading next_seq and pushing under one hold keeps another publisher from reading the same
  // number in between.
  core_->push(ipc::NetPresenceEvent{core_->next_seq, std::move(kind), conn_id, std::move(remote_id_hex)});
  while (core_->records.size() > capacity_) (void)core_->pop_oldest();
}

void PresenceLog::attach(ipc::ClientWriterPtr writer, uint64_t from_seq) {
  std::shared_ptr<Core::Sub> sub;
  {
    std::lock_guard lock(core_->mu);
    sub = core_->attach(std::move(writer), from_seq);
  }
  // Runs with the lock released, so publishers do not wait while a thread starts.
  start_pump(
      core_, std::move(sub), spawn_detached,
      [](ipc::ClientWriter& w, const ipc::NetPresenceEvent& ev, const std::atomic<bool>* give_up) {
        auto body = ipc::encode_frame_body(ipc::net_presence_envelope(ev));
        // An event that fails to encode returns true like a written one; only a failed write
        // returns false.
        return !body || w.write_body(*body, give_up).has_value();
      },
      [](ipc::ClientWriter&, uint64_t, const std::optional<std::string>&, const std::atomic<bool>*) { return true; });
}

bool PresenceLog::detach(const ipc::ClientWriter* writer) {
  std::lock_guard lock(core_->mu);
  return core_->detach(writer);
}

uint64_t PresenceLog::next_seq() const {
  std::lock_guard lock(core_->mu);
  return core_->next_seq;
}

bool PresenceLog::subscribed() const {
  std::lock_guard lock(core_->mu);
  return core_->subscriber != nullptr;
}

}  // namespace kiv::net
