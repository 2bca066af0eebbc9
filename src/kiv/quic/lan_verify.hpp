// The signature check of local-network discovery at a bounded cost: a packet that failed it is kept (the last
// kLanFailedKept of them) and fails again for nothing, and at most kLanChecksPerSecond checks run (a burst of
// kLanCheckBurst), so a flood of forgeries costs the receiver a fixed share of a core whatever its rate. The
// cheaper rejections (link, parse, freshness, interest) come before. Strand only (its discovery's).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/quic/event.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr size_t kLanFailedKept = 64;
inline constexpr double kLanChecksPerSecond = 200;
inline constexpr double kLanCheckBurst = 20;

class LanVerifier {
 public:
  // Whether `data` (an answer or goodbye that parsed) carries `id`'s signature; false also when the budget is
  // spent.
  bool verified(std::span<const uint8_t> data, const EndpointId& id, Clock::time_point now);

 private:
  struct Failed {
    size_t hash = 0;
    std::vector<uint8_t> bytes;
  };
  std::array<Failed, kLanFailedKept> failed_{};
  size_t next_failed_ = 0;
  double tokens_ = kLanCheckBurst;
  Clock::time_point filled_{};
};

}  // namespace kiv::quic::detail
