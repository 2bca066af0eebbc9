// How a connection ends: the peer's close or a stateless reset (draining), a protocol or TLS failure or an
// application close of ours (closing: our CONNECTION_CLOSE goes out, and again when the peer keeps sending),
// and the teardown once the period is over. Every waiter is failed with the first reason. Strand only.
#include <cstring>

#include <fmt/format.h>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {

QuicError ConnImpl::peer_close_error() {
  ng::CloseError ce;
  ng::get_close_error(conn, &ce);
  std::string reason(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
  bool handshaking = state == ConnState::Handshaking;
  if (ce.type == ng::kAppCloseType) {
    QuicError e{ErrorKind::ApplicationClose, fmt::format("closed by peer with code {}: {}", ce.error_code, reason),
                ce.error_code, reason};
    if (handshaking) e.kind = ErrorKind::Connect;
    return e;
  }
  if (handshaking) {
    if ((ce.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
      return {ErrorKind::Connect,
              fmt::format("handshake refused by peer: {}", alert_name(static_cast<uint8_t>(ce.error_code & 0xff))),
              ce.error_code, reason};
    }
    return {ErrorKind::Connect, fmt::format("handshake refused by peer: transport error {:#x}", ce.error_code),
            ce.error_code, reason};
  }
  return {ErrorKind::TransportClose,
          fmt::format("closed by peer with transport error {:#x}{}{}", ce.error_code, reason.empty() ? "" : ": ", reason),
          ce.error_code, reason};
}

void ConnImpl::handle_conn_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // A stateless reset also lands here: ngtcp2 reports it as draining with no close frame.
      closed_by_peer_ = !got_stateless_reset;
      fail_all(got_stateless_reset
                   ? quic_error(state == ConnState::Handshaking ? ErrorKind::Connect : ErrorKind::Reset,
                                "connection reset by peer (stateless reset)")
                   : peer_close_error());
      enter_draining();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      fail_all(state == ConnState::Handshaking ? quic_error(ErrorKind::Connect, "handshake failed: connection dropped")
                                               : quic_error(ErrorKind::Reset, "connection dropped"));
      destroy();
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      std::string why = !verify_failure_.empty() ? verify_failure_ : alert_name(alert);
      QuicError e = quic_error(ErrorKind::Connect, fmt::format("handshake failed: {}", why));
      ng::CloseError ce;
      ng::close_error_default(&ce);
      ng::close_error_set_tls_alert(&ce, alert);
      keep_close_packet(ce);
      fail_all(e);
      break;
    }
    default: {
      ng::CloseError ce;
      ng::close_error_default(&ce);
      ng::close_error_set_liberr(&ce, rv);
      keep_close_packet(ce);
      fail_all(quic_error(state == ConnState::Handshaking ? ErrorKind::Connect : ErrorKind::TransportClose,
                          fmt::format("protocol error: {}", ngtcp2_strerror(rv))));
      break;
    }
  }
  // Closing period: our close goes out now and again when the peer keeps sending.
  if (!close_pkt_.empty()) {
    std::memcpy(ep_->txbuf.data(), close_pkt_.data(), close_pkt_.size());
    size_t n = close_pkt_.size();
    ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&close_to_), close_to_len_, &n, 1);
  }
  state = ConnState::Closing;
  period_end_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnImpl::enter_draining() {
  state = ConnState::Draining;
  period_end_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnImpl::fail_all(const QuicError& e) {
  if (!close_error) close_error = e;
  ev_.notify();
  ep_->local_room_ev.notify();  // an open waiting for room under the endpoint's bound sees the close too
  for (auto& [id, s] : streams_) s->ev.notify();
  for (auto& s : accept_queue_) s->ev.notify();
}

// ---- close ----

bool ConnImpl::keep_close_packet(const ng::CloseError& ce) {
  uint8_t* buf = ep_->txbuf.data();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, NGTCP2_MAX_UDP_PAYLOAD_SIZE, &ce, now_ts());
  if (n <= 0) return false;
  close_pkt_.assign(buf, buf + n);
  std::memcpy(&close_to_, ps.path.remote.addr, ps.path.remote.addrlen);
  close_to_len_ = static_cast<socklen_t>(ps.path.remote.addrlen);
  return true;
}

void ConnImpl::close_app(uint64_t code, std::string_view reason, QuicError why) {
  if (state == ConnState::Closing || state == ConnState::Draining || state == ConnState::Destroyed) return;
  if (!conn) {
    fail_all(why);
    destroy();
    return;
  }
  ng::CloseError ce;
  ng::close_error_default(&ce);
  ng::close_error_set_app(&ce, code, reason);
  const bool written = keep_close_packet(ce);
  fail_all(why);
  if (written) {
    size_t len = close_pkt_.size();
    ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&close_to_), close_to_len_, &len, 1);
  }
  if (state == ConnState::Handshaking && !server_) {
    // A dial given up before the peer answered: no late packets of ours to answer, no closing period.
    destroy();
    return;
  }
  state = ConnState::Closing;
  period_end_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  arm_timer();
}

void ConnImpl::destroy() {
  if (state == ConnState::Destroyed) return;
  if (!close_error) close_error = quic_error(ErrorKind::LocallyClosed, "connection closed locally");
  fail_all(*close_error);
  state = ConnState::Destroyed;
  leave_half_open();
  timer_.cancel();
  for (const auto& c : cids_) {
    auto it = ep_->cids.find(c);
    if (it != ep_->cids.end() && it->second == this) ep_->cids.erase(it);
  }
  cids_.clear();
  drop_reset_tokens();
  // Streams hold no reference back; clearing breaks nothing the application still holds. What they counted
  // in the endpoint's bound goes back with the connection's account. What a handle still reads (bytes that
  // arrived in order) stays; bytes never to be sent go now.
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->tx_blocks.clear(ep_->pool);
    s->tx_base = s->tx_acked = s->tx_sent = s->tx_end;
  }
  leave_stream_bound();
  streams_.clear();
  accept_queue_.clear();
  send_queue_.clear();
  conn_blocked_.clear();
  to_refuse_.clear();
  close_pkt_.clear();
  close_pkt_.shrink_to_fit();
  // What the peer made ngtcp2 hold (data around gaps among it) goes now, not with the last holder of this
  // object: a handle or a stream kept for replay may keep it for long.
  free_state();
  ep_->conn_count--;
  ep_->remove_conn(shared_from_this());
}

void ConnImpl::leave_half_open() {
  if (half_open_key_.empty()) return;
  ep_->half_open.remove(half_open_key_, this);
  half_open_key_.clear();
}

}  // namespace kiv::quic::detail
