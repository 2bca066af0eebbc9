// The connections of a network host by id: each one's QUIC connection (empty for the loopback one), the peer's
// key and what its seed proof proved. Ids are handed out in order from 1 and never reused. Any thread; the
// table's lock is held for one operation, taken alone or after the host's loopback lock; nothing is locked
// and no entry is destroyed under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "kiv/quic/quic.hpp"

namespace kiv::net {

struct NetConn {
  quic::Connection connection;  // empty for the loopback connection
  std::string remote_id_hex;
  std::set<std::string> proven;  // subnets the seed proof proved; empty without membership
};

class ConnTable {
 public:
  // Keeps `conn` under a fresh id and returns the id.
  uint64_t insert(NetConn conn);
  void erase(uint64_t id);
  size_t size() const;
  // A copy of the entry, which the caller uses with no lock held.
  std::optional<NetConn> find(uint64_t id) const;
  // Every entry, the table left empty: a teardown lets them go outside the lock.
  std::unordered_map<uint64_t, NetConn> take_all();

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;  // under mu_
  std::unordered_map<uint64_t, NetConn> conns_;  // under mu_
};

}  // namespace kiv::net
