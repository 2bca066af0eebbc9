/*
 * Keeps the live sessions in one map behind one mutex: spawning inserts an entry, requests look it
 * up by id or endpoint, and the exit watcher removes it. Look-ups copy shared handles out under
 * the lock, so a caller can go on using a console or log after its entry is gone.
 */
#include "kiv/broker/session_table.hpp"

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/timed_lock.hpp"

namespace kiv::broker {

void SessionTable::insert(uint64_t id, SessionEntry entry) {
  // A null log is caught here as well, since detach_client and the "sessions" listing dereference
  // it untested.
  if (!entry.output_log || entry.output_log->session_id != id) {
    broken_invariant(fmt::format("session {} inserted with the output log of another session", id));
  }
  std::lock_guard lock(mu_);
  // emplace would keep the old entry for a repeated id; spawn draws ids from a rising counter.
  entries_.emplace(id, std::move(entry));
}

std::optional<SessionEntry> SessionTable::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // Moved out first, so erase destroys only an emptied entry under the lock.
  std::optional<SessionEntry> removed = std::move(it->second);
  entries_.erase(it);
  return removed;
}

OutputLogPtr SessionTable::log(uint64_t id, uint64_t* waited_us) const {
  const TimedLock lock(mu_);
  // Set before the look-up, so an unknown id reports its wait too.
  if (waited_us) *waited_us = lock.waited_us();
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.output_log;
}

std::optional<SessionHandles> SessionTable::handles(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return SessionHandles{it->second.pty, it->second.output_log};
}

std::optional<SessionInput> SessionTable::input(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return SessionInput{it->second.input, it->second.translator};
}

EndpointInput SessionTable::input_for_endpoint(const std::string& endpoint) const {
  EndpointInput out;
  const TimedLock lock(mu_);
  out.waited_us = lock.waited_us();
  out.sessions = entries_.size();
  // The map is unordered: if two sessions share an endpoint, which one is found is unspecified.
  for (const auto& [id, entry] : entries_) {
    if (entry.endpoint != endpoint) continue;
    out.found = SessionInput{entry.input, entry.translator};
    break;
  }
  return out;
}

std::vector<SessionListing> SessionTable::list() const {
  std::vector<SessionListing> out;
  std::lock_guard lock(mu_);
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) out.push_back(SessionListing{id, e.endpoint, e.output_log});
  return out;
}

bool SessionTable::kill(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // The entry stays listed until the exit watcher has seen the child end.
  it->second.pty->kill();
  return true;
}

void SessionTable::detach_client(const std::vector<uint64_t>& ids, const ClientWriterPtr& writer) const {
  std::lock_guard lock(mu_);
  for (uint64_t id : ids) {
    auto it = entries_.find(id);
    // Sessions that ended before their client left are skipped.
    if (it != entries_.end()) it->second.output_log->detach_client(writer);
  }
}

}  // namespace kiv::broker
