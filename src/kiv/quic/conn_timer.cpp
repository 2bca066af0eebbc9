// A connection's timer: one steady timer armed for ngtcp2's next expiry (loss detection, pacing, idle and
// keep-alive) or the end of the closing or draining period, re-armed only when it would fire notably
// earlier. Strand only.
#include <algorithm>

#include "kiv/quic/conn_impl.hpp"

namespace kiv::quic::detail {

void ConnImpl::arm_timer() {
  if (state == ConnState::Destroyed) return;
  ngtcp2_tstamp at =
      (state == ConnState::Closing || state == ConnState::Draining) ? period_end_ : ngtcp2_conn_get_expiry(conn);
  if (at == UINT64_MAX) return;
  // Every re-arm is a system call, and the expiry (the pacing deadline among others) moves with every
  // packet. A wake-up up to kTimerSlack late costs nothing: writes follow every received batch anyway.
  at = std::max(at, now_ts() + kTimerSlack);
  if (at + kTimerSlack >= timer_at_) return;  // an earlier (or nearly as early) wake-up is armed; it re-checks
  timer_at_ = at;
  timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(at)));
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->timer_at_ = UINT64_MAX;
    self->on_timer();
  });
}

void ConnImpl::on_timer() {
  ngtcp2_tstamp now = now_ts();
  switch (state) {
    case ConnState::Destroyed:
      return;
    case ConnState::Closing:
    case ConnState::Draining:
      if (now >= period_end_) {
        destroy();
      } else {
        arm_timer();
      }
      return;
    default:
      break;
  }
  if (ngtcp2_conn_get_expiry(conn) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail_all(state == ConnState::Handshaking ? quic_error(ErrorKind::Connect, "handshake timed out")
                                               : quic_error(ErrorKind::TimedOut, "connection timed out"));
      destroy();
      return;
    }
    if (rv != 0) {
      handle_conn_error(rv);
      return;
    }
  }
  write();
}

}  // namespace kiv::quic::detail
