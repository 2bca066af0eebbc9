// Whom local-network discovery answers, and when: every querier (a source address on an interface) on its
// own, at most one answer per kLanAnswerGap to the same query and kLanAnswerBurst answers at once, refilled
// at one per kLanAnswerGap; so one querier asking all the time takes no other querier's answer, and a flood
// of queries costs at most kLanQueriers queriers' rate of signatures. Beyond kLanQueriers queriers heard
// within a second, a new one goes unanswered until one falls quiet. Pure (the caller gives the time).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <utility>

#include "kiv/quic/event.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

inline constexpr std::chrono::milliseconds kLanAnswerGap{250};
inline constexpr double kLanAnswerBurst = 8;
inline constexpr size_t kLanQueriers = 256;

class LanPacer {
 public:
  // Whether the query `nonce` from `from` on `iface` gets an answer now; if so it is counted.
  bool answer(unsigned iface, const asio::ip::address& from, const LanNonce& nonce, Clock::time_point now);

 private:
  struct Querier {
    double tokens = kLanAnswerBurst;
    Clock::time_point filled;
    LanNonce last{};
    Clock::time_point answered;
  };
  std::map<std::pair<unsigned, asio::ip::address>, Querier> queriers_;
};

}  // namespace kiv::quic::detail
