// Packets in: each datagram the endpoint routed to this connection goes to ngtcp2, which answers through the
// callbacks (what they found over the endpoint's bounds is refused once it returns); in the closing period it
// is answered with our close again, in draining it is dropped. The
// endpoint writes every connection a receive batch touched once the batch is done. Strand only.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {

void ConnImpl::on_packet(const sockaddr* remote, socklen_t remote_len, const uint8_t* data, size_t len,
                         ngtcp2_tstamp ts) {
  heard = true;
  if (state == ConnState::Closing) {
    // Answer with our close again, less and less often.
    ++close_pkt_rx_;
    if ((close_pkt_rx_ & (close_pkt_rx_ - 1)) == 0 && !close_pkt_.empty()) {
      std::memcpy(ep_->txbuf.data(), close_pkt_.data(), close_pkt_.size());
      size_t n = close_pkt_.size();
      ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&close_to_), close_to_len_, &n, 1);
    }
    return;
  }
  if (state == ConnState::Draining || state == ConnState::Destroyed) return;
  sockaddr_storage from;
  std::memcpy(&from, remote, remote_len);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&sock_->local), sock_->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&from), remote_len}};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv != 0) {
    handle_conn_error(rv);
    return;
  }
  if (reset_tokens_stale_) refresh_reset_tokens();
  // What the callbacks found over the endpoint's bounds is refused here, outside ngtcp2's own processing.
  if (refuse_conn_) {
    const std::string why = ep_->conn_limit_text();
    ep_->trace_bound(ep_->conn_refusal_trace,
                     fmt::format("refused a connection of {}: {}", short_id(remote_id.to_hex()), why));
    close_app(0, why, quic_error(ErrorKind::LocallyClosed, why));
    return;
  }
  if (!to_refuse_.empty()) refuse_pending();
}

}  // namespace kiv::quic::detail
