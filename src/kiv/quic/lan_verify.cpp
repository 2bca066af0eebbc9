#include "kiv/quic/lan_verify.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "kiv/quic/lan_packet.hpp"

namespace kiv::quic::detail {

bool LanVerifier::verified(std::span<const uint8_t> data, const EndpointId& id, Clock::time_point now) {
  // The hash only finds candidates: a match counts only when every byte is the same.
  const size_t hash = std::hash<std::string_view>{}({reinterpret_cast<const char*>(data.data()), data.size()});
  for (const auto& f : failed_) {
    if (f.hash == hash && std::ranges::equal(f.bytes, data)) return false;
  }
  const std::chrono::duration<double> since = now - filled_;
  tokens_ = std::min(kLanCheckBurst, tokens_ + since.count() * kLanChecksPerSecond);
  filled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  if (lan_verified(data, id)) return true;
  failed_[next_failed_] = {hash, {data.begin(), data.end()}};
  next_failed_ = (next_failed_ + 1) % failed_.size();
  return false;
}

}  // namespace kiv::quic::detail
