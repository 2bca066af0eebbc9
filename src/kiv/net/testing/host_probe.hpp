// What the tests and benchmarks look at inside a network host: the entry a dial or accept registered, and the
// stream logs as they fill, trim and drain. A friend of NetHost, inline here, so none of it is in what ships.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kiv/net/net_host.hpp"

namespace kiv::net::testing {

struct HostProbe {
  // A copy of a connection's entry.
  static std::optional<NetConn> conn_entry(const NetHost& host, uint64_t conn_id) {
    return host.shared_->conns.find(conn_id);
  }
  // The log behind a stream; null for an unknown id.
  static std::shared_ptr<const StreamLog> stream_log(const NetHost& host, uint64_t stream_id) {
    return host.shared_->streams.log(stream_id);
  }
  // The bytes all logs of the host hold.
  static size_t stream_log_bytes_held(const NetHost& host) { return host.shared_->log_budget->held(); }
};

}  // namespace kiv::net::testing
