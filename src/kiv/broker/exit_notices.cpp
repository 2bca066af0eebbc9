/*
 * Keeps, for each client writer, the number of running pumps and of exits owed, and leaves the
 * writing to that client's last pump. A pump is registered before it runs, and set_exit comes
 * before owe. The shared total falls only after the writes, which releases wait_delivered.
 */
#include "kiv/broker/exit_notices.hpp"

#include <mutex>

namespace kiv::broker {

void ExitNotices::pump_starting(const ipc::ClientWriterPtr& writer) {
  std::lock_guard lock(mu_);
  ++clients_[writer.get()].pumps;
}

void ExitNotices::set_exit(EnvelopePtr exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

void ExitNotices::owe(const ipc::ClientWriterPtr& writer) {
  std::lock_guard lock(mu_);
  if (!exit_) return;
  auto it = clients_.find(writer.get());
  if (it == clients_.end() || it->second.pumps == 0) return;
  ++it->second.owed;
  ++owed_;
}

void ExitNotices::pump_ended(const ipc::ClientWriterPtr& writer, bool writes_ok) {
  size_t due = 0;
  EnvelopePtr exit;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(writer.get());
    if (it == clients_.end()) return;
    if (--it->second.pumps > 0) return;
    due = it->second.owed;
    exit = exit_;
    clients_.erase(it);
  }
  // Written with no lock held: a client that does not read holds only its own pump, for its send timeout.
  for (size_t i = 0; i < due && writes_ok; ++i) writes_ok = writer->write(*exit).has_value();
  if (due == 0) return;
  std::lock_guard lock(mu_);
  // The whole debt is cleared even when writing stopped early: with 3 due and the first write
  // failing, the total still drops by 3.
  owed_ -= due;
  if (owed_ == 0) delivered_.notify_all();
}

bool ExitNotices::wait_delivered(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return delivered_.wait_for(lock, limit, [&] { return owed_ == 0; });
}

}  // namespace kiv::broker
