// Local discovery: a per-user directory of id -> address records on this host ("quic" inside the platform's
// per-user directory, $XDG_RUNTIME_DIR/kiv else /tmp/kiv-EUID; 0700 and ours, never a symlink). An endpoint
// bound with discovery on writes one record file and removes it when it closes; dialing an address that
// carries only an id reads the records of that id (several endpoints may share one id). Records of processes
// that are gone (by the platform's liveness rule) are skipped and removed.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// Writes the record; returns its path.
std::expected<std::string, std::string> publish_record(const EndpointAddr& addr);
void remove_record(const std::string& path);
// The records of `id` (one address per endpoint bound under it), newest first.
std::vector<EndpointAddr> lookup_records(const EndpointId& id);

}  // namespace kiv::quic::detail
