// The connections of a network host by id: each one's QUIC connection (empty for the loopback one), the peer's
// key and what its seed proof proved. Ids are handed out in order from 1 and never reused. Any thread; the
// table's lock is held for one operation, taken alone or after the host's loopback lock; nothing is locked
// and no entry is destroyed under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "kiv/base/ranked_mutex.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::net {

// The network host's places in the lock order (base/ranked_mutex.hpp), below the broker's: the host's loopback
// lock (net_host.hpp), then this table's; the stream table's, then a log's, then the byte budget's.
inline constexpr LockRank kLoopbackRank{200, "network host loopback"};
inline constexpr LockRank kConnTableRank{210, "connection table"};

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
  mutable RankedMutex<kConnTableRank> mu_;
  uint64_t next_id_ = 1;  // under mu_
  std::unordered_map<uint64_t, NetConn> conns_;  // under mu_
};

}  // namespace kiv::net
