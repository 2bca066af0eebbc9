// The signature check of local-network discovery at a bounded cost: a packet that failed it is kept (the last
// kLanFailedKept of them) and fails again for nothing, and kLanChecksPerSecond checks run, shared between the
// sources they come from (an IPv4 address, an IPv6 /64): each source seen within kLanSourceActive gets an
// equal part of the rate and of the burst (a new source at least one check, so at most kLanSources more a
// second), so a flood of forgeries from one
// source costs the receiver a fixed share of a core whatever its rate and spends only that source's part;
// another source's packet is still checked. At most kLanSources sources are kept; a new one beyond them while
// all are active goes unchecked. The cheaper rejections (link, parse, freshness, interest) come before.
// Strand only (its discovery's).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "kiv/quic/event.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kLanFailedKept = 64;
inline constexpr double kLanChecksPerSecond = 200;
inline constexpr double kLanCheckBurst = 20;
inline constexpr size_t kLanSources = 256;
inline constexpr std::chrono::seconds kLanSourceActive{1};

class LanVerifier {
 public:
  // Whether `data` (an answer or goodbye that parsed, from `from`) carries `id`'s signature; false also when
  // `from`'s part of the budget is spent.
  bool verified(std::span<const uint8_t> data, const EndpointId& id, const asio::ip::address& from, Clock::time_point now);

 private:
  struct Failed {
    size_t hash = 0;
    std::vector<uint8_t> bytes;
  };
  struct Source {
    double tokens = 0;
    Clock::time_point filled;
  };
  using SourceKey = std::array<uint8_t, 9>;  // family, then the IPv4 address or the IPv6 /64
  static SourceKey key_of(const asio::ip::address& a);
  // `from`'s entry, null when there is no room for a new one.
  Source* source(const SourceKey& key, Clock::time_point now);

  std::array<Failed, kLanFailedKept> failed_{};
  size_t next_failed_ = 0;
  std::map<SourceKey, Source> sources_;
};

}  // namespace kiv::quic::detail
