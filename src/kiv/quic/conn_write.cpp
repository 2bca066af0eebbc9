// The write loop: each round fills packets from the send queue up to the send quantum, taking streams in
// turn, and hands them to the socket in one call per path ngtcp2 wrote them for; a full socket parks the
// connection until it drains. Strand only.
#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {
namespace {

// A stream's next unsent bytes as at most two iovecs (each within one block), and whether its FIN goes after
// them: ngtcp2 takes what fits the packet and says how much.
struct UnsentBytes {
  ngtcp2_vec vec[2]{};
  size_t nvec = 0;
  size_t len = 0;
  bool fin = false;
};

bool same_addr(const ngtcp2_addr& a, const sockaddr_storage& b, socklen_t b_len) {
  return a.addrlen == b_len && std::memcmp(a.addr, &b, b_len) == 0;
}

UnsentBytes gather_unsent(const StreamImpl& s) {
  UnsentBytes u;
  uint64_t pos = s.tx_sent;
  while (pos < s.tx_end && u.nvec < 2) {
    size_t bi = static_cast<size_t>((pos - s.tx_base) / kBlock);
    size_t bo = static_cast<size_t>((pos - s.tx_base) % kBlock);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - bo, s.tx_end - pos));
    u.vec[u.nvec].base = s.tx_blocks[bi]->bytes.data() + bo;
    u.vec[u.nvec].len = n;
    ++u.nvec;
    pos += n;
    u.len += n;
  }
  u.fin = s.fin_requested && pos == s.tx_end;
  return u;
}

}  // namespace

std::shared_ptr<StreamImpl> ConnImpl::next_stream_to_write() {
  while (!send_queue_.empty()) {
    auto& front = send_queue_.front();
    if (!front->closed && front->has_pending() && !front->blocked) return front;
    front->queued = false;
    send_queue_.pop_front();
  }
  return nullptr;
}

void ConnImpl::schedule_write() {
  if (write_posted_ || state == ConnState::Destroyed) return;
  write_posted_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->write_posted_ = false;
    self->write();
  });
}

bool ConnImpl::flush(const sockaddr_storage& to, socklen_t to_len, size_t count) {
  if (count == 0) return true;
  if (!ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&to), to_len, pkt_sizes_, count)) {
    ep_->wait_writable(*sock_, shared_from_this());
    return false;
  }
  return true;
}

// One write round's packets, laid out in the endpoint's send buffer, and where they go: every packet of one
// send goes to one address, so a packet for another path (ngtcp2 probing a peer's new address, or back on the
// old one) sends the batch before it first.
struct ConnImpl::TxBatch {
  uint8_t* base;
  // What ngtcp2 may write into one packet: with our own datagram size set, that size, though the packets
  // themselves keep to what the peer takes. The round is bounded by bytes (the send quantum), so a peer that
  // takes small datagrams still gets full segmented sends; and it holds at least a few packets whatever
  // their size: one 64 KiB datagram a round leaves sender and receiver taking turns instead of overlapping.
  size_t max_pkt;
  size_t quantum;
  size_t max_count;
  size_t off = 0;
  size_t count = 0;
  size_t last = 0;
  sockaddr_storage to{};
  socklen_t to_len = 0;

  // The next packet is taken to be as long as the last: a round of full packets ends within the quantum, as
  // one segmented send does.
  bool at_bound() const { return count == max_count || (count >= kMinBatch && off + last > quantum); }
};

void ConnImpl::write() {
  if (state != ConnState::Handshaking && state != ConnState::Open) return;
  if (sock_->write_blocked) {
    ep_->wait_writable(*sock_, shared_from_this());
    return;
  }
  offer_blocked_again();
  ngtcp2_tstamp ts = now_ts();
  const RoundEnd end = write_round(ts);
  if (end == RoundEnd::Failed) return;
  if (reset_tokens_stale_) refresh_reset_tokens();
  ng::update_pkt_tx_time(conn, ts);
  arm_timer();
  // A full round may have left more to send: let received packets in first, then go on.
  if (end == RoundEnd::Full) schedule_write();
}

void ConnImpl::offer_blocked_again() {
  if (conn_blocked_.empty()) return;
  for (auto& b : conn_blocked_) send_queue_.push_back(std::move(b));
  conn_blocked_.clear();
}

ConnImpl::RoundEnd ConnImpl::write_round(ngtcp2_tstamp ts) {
  const size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  TxBatch batch{ep_->txbuf.data(), max_pkt, quantum,
                std::min(kMaxBatch, ep_->txbuf.size() / std::max<size_t>(max_pkt, 1))};
  RoundEnd end = RoundEnd::Done;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (;;) {
    if (batch.at_bound()) {
      end = RoundEnd::Full;
      break;
    }
    std::shared_ptr<StreamImpl> s = next_stream_to_write();
    const ngtcp2_ssize nwrite = write_packet(s, ps, batch, ts);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE || set_stream_aside(s, nwrite)) continue;
      flush(batch.to, batch.to_len, batch.count);
      handle_conn_error(static_cast<int>(nwrite));
      return RoundEnd::Failed;
    }
    if (nwrite == 0) break;
    if (!add_to_batch(batch, ps.path.remote, static_cast<size_t>(nwrite))) break;
  }
  flush(batch.to, batch.to_len, batch.count);
  return end;
}

ngtcp2_ssize ConnImpl::write_packet(const std::shared_ptr<StreamImpl>& s, ngtcp2_path_storage& ps, const TxBatch& batch,
                                    ngtcp2_tstamp ts) {
  UnsentBytes unsent = s ? gather_unsent(*s) : UnsentBytes{};
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (unsent.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_pkt_info pi{};
  auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.base + batch.off, batch.max_pkt, &ndatalen, flags,
                                          s ? s->id : -1, unsent.nvec ? unsent.vec : nullptr, unsent.nvec, ts);
  if (s && ndatalen >= 0) {
    s->tx_sent += static_cast<uint64_t>(ndatalen);
    if (unsent.fin && static_cast<size_t>(ndatalen) == unsent.len) s->fin_sent = true;
    if (!s->has_pending()) {
      s->queued = false;
      send_queue_.pop_front();
    } else if (nwrite == NGTCP2_ERR_WRITE_MORE) {
      // Round robin: the next stream gets the rest of the packet.
      send_queue_.push_back(s);
      send_queue_.pop_front();
    }
  }
  return nwrite;
}

bool ConnImpl::set_stream_aside(const std::shared_ptr<StreamImpl>& s, ngtcp2_ssize nwrite) {
  if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
    send_queue_.pop_front();
    conn_blocked_.push_back(s);  // still counted as queued
    return true;
  }
  if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
    s->queued = false;
    send_queue_.pop_front();
    return true;
  }
  return false;
}

bool ConnImpl::add_to_batch(TxBatch& batch, const ngtcp2_addr& remote, size_t n) {
  if (batch.count > 0 && !same_addr(remote, batch.to, batch.to_len)) {
    if (!flush(batch.to, batch.to_len, batch.count)) {
      // The socket is full: this packet is lost, and resent like any other.
      batch.count = 0;
      return false;
    }
    std::memmove(batch.base, batch.base + batch.off, n);
    batch.off = 0;
    batch.count = 0;
  }
  if (batch.count == 0) {
    std::memcpy(&batch.to, remote.addr, remote.addrlen);
    batch.to_len = static_cast<socklen_t>(remote.addrlen);
  }
  pkt_sizes_[batch.count++] = n;
  batch.off += n;
  batch.last = n;
  return true;
}

}  // namespace kiv::quic::detail
