// Whom local-network discovery answers, and when. Answers go to the group, so what they cost is signatures and
// the link's traffic: at most kLanAnswerRate a second in all (kLanAnswerBurst x kLanQueriers at once). A querier
// (a source address on an interface; any host of the link can send with any, so none is proof of who asks)
// gets its equal share of the rate over the queriers heard lately (in the last second or two), halved so that
// queriers at their shares leave room for newcomers, and may save kLanAnswerSpan's worth of it (at least one
// answer, at most kLanAnswerBurst), which a newcomer starts with; and the same query again within
// kLanAnswerGap has its answer. So packets other sources send, with the querier's address or with addresses
// of their own, move what one querier gets only by making it one of more queriers: one of a few, it is
// answered at many times the rate anyone dials at, and one of hundreds still has a dial's first answers. At
// most kLanQueriersKept are kept: beyond them a newcomer takes the place of the one heard the longest ago, and
// sources new all the time, faster than the whole rate, can spend it before a querier asks. Pure (the caller
// gives the time).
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
// The bound on answers is that of kLanQueriers queriers each at one answer per kLanAnswerGap.
inline constexpr size_t kLanQueriers = 256;
inline constexpr double kLanAnswerRate = kLanQueriers * 1000.0 / kLanAnswerGap.count();
inline constexpr std::chrono::seconds kLanAnswerSpan{2};
inline constexpr size_t kLanQueriersKept = 1024;

class LanPacer {
 public:
  // Whether the query `nonce` from `from` on `iface` gets an answer now; if so it is counted.
  bool answer(unsigned iface, const asio::ip::address& from, const LanNonce& nonce, Clock::time_point now);
  // The queriers kept.
  size_t queriers() const { return queriers_.size(); }

 private:
  struct Querier {
    double tokens = kLanAnswerBurst;
    Clock::time_point filled;
    LanNonce last{};
    Clock::time_point answered;
  };
  // Drops the queriers quiet for a second (looked for at most once a second) and, at the bound, the one heard
  // the longest ago.
  void make_room(Clock::time_point now);
  std::map<std::pair<unsigned, asio::ip::address>, Querier> queriers_;
  double tokens_ = kLanAnswerBurst * kLanQueriers;  // of the whole rate
  Clock::time_point filled_{};
  Clock::time_point swept_{};
};

}  // namespace kiv::quic::detail
