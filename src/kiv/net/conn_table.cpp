/*
 * Keeps connections under one lock and hands entries out copied or moved, so callers use them
 * unlocked.
 */
#include "kiv/net/conn_table.hpp"

#include <utility>

namespace kiv::net {

uint64_t ConnTable::insert(NetConn conn) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  conns_.emplace(id, std::move(conn));
  return id;
}

void ConnTable::erase(uint64_t id) {
  decltype(conns_)::node_type gone;  // destroyed after the lock is let go
  std::lock_guard lock(mu_);
  // Extracting unlinks the entry without destroying it; an unknown id gives an empty node.
  gone = conns_.extract(id);
}

size_t ConnTable::size() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

std::optional<NetConn> ConnTable::find(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second;
}

std::unordered_map<uint64_t, NetConn> ConnTable::take_all() {
  std::unordered_map<uint64_t, NetConn> out;
  std::lock_guard lock(mu_);
  // next_id_ is left alone, so ids given after this still differ from earlier ones.
  out.swap(conns_);
  return out;
}

}  // namespace kiv::net
