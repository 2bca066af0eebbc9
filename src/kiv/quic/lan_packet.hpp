// The packets of local-network discovery, one per UDP datagram on our link-local multicast group:
//
//   offset  bytes  field
//   0       4      magic "kivL"
//   4       1      version, 3
//   5       1      kind: 1 query, 2 answer (also sent unasked when an endpoint comes up), 3 goodbye
//   6       32     endpoint id (asked for, answering or leaving)
//   38      16     nonce: a query's random value; an answer carries the one of the query it answers (all zero
//                  when unasked, and in a goodbye), under its signature, so the querier knows it is of now
//   54      8      answer and goodbye only: freshness, big-endian (the sender's wall clock in microseconds,
//                  raised past the last value it sent, so it orders an id's packets across a restart)
//   62      1      n, the number of entries (at most kMaxLanEntries)
//   63      n x    family (4 or 6), address (4 or 16 bytes, not unspecified), port (2 bytes, big-endian, not 0)
//   end-64  64     Ed25519 signature by the id's key over every byte before it
//
// A query is exactly 54 bytes and unsigned, an answer or goodbye exactly as long as its entries and signature.
// An answer lists the sender's own addresses on the link it is sent on. Anything else, shorter, longer, of
// an older version or over kMaxLanPacket, does not parse; parsing does not check the signature (lan_verified
// does).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kMaxLanEntries = 8;
inline constexpr size_t kLanSignature = 64;
inline constexpr size_t kLanNonce = 16;
inline constexpr size_t kMaxLanPacket = 63 + kMaxLanEntries * 19 + kLanSignature;

using LanNonce = std::array<uint8_t, kLanNonce>;

struct LanPacket {
  enum class Kind : uint8_t { Query = 1, Answer = 2, Goodbye = 3 };
  Kind kind = Kind::Query;
  EndpointId id;
  uint64_t fresh = 0;               // answer and goodbye only
  std::vector<SocketAddr> entries;  // answer and goodbye only
  crypto::Ed25519Signature signature{};  // answer and goodbye only, as written
  LanNonce nonce{};                      // a query's; an answer's is its query's (zero: unasked)
  bool operator==(const LanPacket&) const = default;
};

std::optional<LanPacket> parse_lan_packet(std::span<const uint8_t> data);
// Whether `data`, which parsed as an answer or goodbye, carries its id's signature.
bool lan_verified(std::span<const uint8_t> data, const EndpointId& id);
// The packet's bytes with its signature as given; entries past kMaxLanEntries are left out, and a query
// carries none.
std::vector<uint8_t> write_lan_packet(const LanPacket& packet);
// The same, signed by `key` (an answer or goodbye of the key's id).
std::vector<uint8_t> write_signed_lan_packet(const LanPacket& packet, const crypto::Ed25519Signer& key);

}  // namespace kiv::quic::detail
