// The packets of local-network discovery, one per UDP datagram on our link-local multicast group:
//
//   offset  bytes  field
//   0       4      magic "kivL"
//   4       1      version, 1
//   5       1      kind: 1 query, 2 answer (also sent unasked when an endpoint comes up), 3 goodbye
//   6       32     endpoint id (asked for, answering or leaving)
//   38      1      answer and goodbye only: n, the number of entries (at most kMaxLanEntries)
//   39      n x    family (4 or 6), address (4 or 16 bytes), port (2 bytes, big-endian, not 0)
//
// A query is exactly 38 bytes, an answer or goodbye exactly as long as its entries. An entry with the
// unspecified address stands for the packet's own source address (a wildcard socket does not know which of
// its addresses a peer reaches). Anything else, shorter, longer or over kMaxLanPacket, does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kMaxLanEntries = 8;
inline constexpr size_t kMaxLanPacket = 39 + kMaxLanEntries * 19;

struct LanPacket {
  enum class Kind : uint8_t { Query = 1, Answer = 2, Goodbye = 3 };
  Kind kind = Kind::Query;
  EndpointId id;
  std::vector<SocketAddr> entries;  // answer and goodbye only
  bool operator==(const LanPacket&) const = default;
};

std::optional<LanPacket> parse_lan_packet(std::span<const uint8_t> data);
// The packet's bytes; entries past kMaxLanEntries are left out, and a query carries none.
std::vector<uint8_t> write_lan_packet(const LanPacket& packet);

}  // namespace kiv::quic::detail
