// Connection ids as keys: the endpoint routes every datagram to its connection by the destination id in it.
// Plain values; no threads of their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "kiv/quic/ng.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kCidLen = 16;  // the length of every id we issue

struct Cid {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
  Cid() = default;
  Cid(const uint8_t* p, size_t n) : len(static_cast<uint8_t>(n)) { std::copy(p, p + n, data.begin()); }
  explicit Cid(const ngtcp2_cid& c) : Cid(c.data, c.datalen) {}
  bool operator==(const Cid& o) const { return len == o.len && std::equal(data.begin(), data.begin() + len, o.data.begin()); }
};
struct CidHash {
  size_t operator()(const Cid& c) const noexcept {
    size_t h = 1469598103934665603ull;
    for (size_t i = 0; i < c.len; ++i) h = (h ^ c.data[i]) * 1099511628211ull;
    return h;
  }
};

// A peer's stateless reset token, as the key a datagram for no connection is looked up by. Peers choose their
// tokens, so the hash is keyed with a secret of the endpoint's.
using ResetToken = std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;
struct ResetTokenHash {
  uint64_t key = 0;
  size_t operator()(const ResetToken& t) const noexcept {
    uint64_t h = key ^ 1469598103934665603ull;
    for (uint8_t b : t) h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

}  // namespace kiv::quic::detail
