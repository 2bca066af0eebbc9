// Stream operations of the application, on the strand: open (within the peer's credit and the endpoint's
// bound) and accept, read (into the reader's own buffer when it waits), write with backpressure (a share of
// kTxHighWater unacknowledged bytes per stream), finish, reset and release. Each waits on the stream's or
// connection's Event and re-checks. Reading the peer's end, or letting the stream go after it, is what stops
// the stream counting as open (peer_bounds.cpp). Strand only.
#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {

namespace {
// A stream the peer refused (reset or stopped with kStreamRefusedCode) says so on every later operation,
// whichever of the peer's frames came first.
std::optional<QuicError> refusal(const StreamImpl& s) {
  const bool stopped = s.tx_stopped && s.tx_stop_code == kStreamRefusedCode;
  if (!stopped && !(s.rx_reset && s.rx_reset_code == kStreamRefusedCode)) return std::nullopt;
  return QuicError{stopped ? ErrorKind::StreamStopped : ErrorKind::StreamReset,
                   "stream refused by peer: its bound on open streams was reached", kStreamRefusedCode, {}};
}

// A stream of the peer's this side refused after taking it: room for another party's at this host's bound.
std::optional<QuicError> evicted(const StreamImpl& s) {
  if (!s.hold.refused()) return std::nullopt;
  return QuicError{ErrorKind::LocallyClosed,
                   "stream refused: this host's bound on open streams was reached and its peer held the most of "
                   "them",
                   kStreamRefusedCode, {}};
}
}  // namespace

Task<Result<std::shared_ptr<StreamImpl>>> ConnImpl::open_stream() {
  auto self = shared_from_this();
  last_used_ = now_ts();
  for (;;) {
    if (close_error) co_return std::unexpected(*close_error);
    if (ep_->open_streams.local_full()) {
      open_wait = OpenWait::HostBound;
      if (!co_await ep_->local_room_ev.wait()) co_return std::unexpected(cancelled_error());
      continue;
    }
    auto s = std::make_shared<StreamImpl>(ep_->strand);
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, s.get());
    if (rv == 0) {
      s->id = id;
      ep_->open_streams.open_local(stream_account_, s->hold);
      streams_[id] = s;
      open_wait = OpenWait::None;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected(
          quic_error(ErrorKind::LocallyClosed, fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    }
    open_wait = OpenWait::PeerLimit;
    if (!co_await ev_.wait()) co_return std::unexpected(cancelled_error());
  }
}

Task<Result<std::shared_ptr<StreamImpl>>> ConnImpl::accept_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (!accept_queue_.empty()) {
      auto s = accept_queue_.front();
      accept_queue_.pop_front();
      co_return s;
    }
    if (close_error) co_return std::unexpected(*close_error);
    if (!co_await ev_.wait()) co_return std::unexpected(cancelled_error());
  }
}

void ConnImpl::consumed(StreamImpl& s, size_t n) {
  if (state != ConnState::Open && state != ConnState::Handshaking) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_write();
}

namespace {
// Takes a reader's lent buffer back from the stream, also when its coroutine is destroyed while waiting.
struct LentBuffer {
  StreamImpl* s = nullptr;
  size_t take() {
    size_t n = s ? s->rx_lent_len : 0;
    if (s) {
      s->rx_lent = nullptr;
      s->rx_lent_cap = 0;
      s->rx_lent_len = 0;
      s = nullptr;
    }
    return n;
  }
  ~LentBuffer() { take(); }
};
}  // namespace

Task<Result<size_t>> ConnImpl::read(std::shared_ptr<StreamImpl> s, std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (auto refused = evicted(*s)) co_return std::unexpected(*refused);
    if (!s->rx.empty() && !buf.empty()) {
      size_t n = s->rx.take(ep_->pool, buf.data(), buf.size());
      consumed(*s, n);
      co_return n;
    }
    if (s->rx_reset) {
      stream_done(*s);
      if (auto refused = refusal(*s)) co_return std::unexpected(*refused);
      co_return std::unexpected(QuicError{ErrorKind::StreamReset,
                                          fmt::format("stream reset by peer with code {}", s->rx_reset_code),
                                          s->rx_reset_code, {}});
    }
    if (s->rx_fin && s->rx.empty()) stream_done(*s);
    if (s->rx_fin || buf.empty()) co_return size_t{0};
    if (close_error) co_return std::unexpected(*close_error);
    if (s->closed) co_return size_t{0};
    // One reader at a time lends its buffer; another one waits and reads from `rx`.
    LentBuffer lent;
    if (!s->rx_lent && !s->released) {
      s->rx_lent = buf.data();
      s->rx_lent_cap = buf.size();
      s->rx_lent_len = 0;
      lent.s = s.get();
    }
    bool woken = co_await s->ev.wait();
    size_t got = lent.take();
    if (got > 0) {
      // The bytes are in the caller's buffer already: they are returned even when the wait was cancelled.
      consumed(*s, got);
      co_return got;
    }
    if (!woken) co_return std::unexpected(cancelled_error());
  }
}

uint64_t ConnImpl::tx_share(const StreamImpl& s) const {
  uint64_t holders = 1;
  for (const auto& [id, o] : streams_) {
    if (o.get() != &s && o->tx_end > o->tx_acked) ++holders;
  }
  return std::clamp(kTxHighWater / holders, kTxMinShare, kTxHighWater);
}

Task<Result<void>> ConnImpl::write_all(std::shared_ptr<StreamImpl> s, std::span<const uint8_t> data, size_t* taken,
                                       bool whole) {
  auto self = shared_from_this();
  last_used_ = now_ts();
  while (!data.empty()) {
    if (close_error) co_return std::unexpected(*close_error);
    if (s->fin_requested) co_return std::unexpected(quic_error(ErrorKind::Finished, "stream already finished"));
    if (auto refused = refusal(*s)) co_return std::unexpected(*refused);
    if (auto refused = evicted(*s)) co_return std::unexpected(*refused);
    if (s->tx_reset) co_return std::unexpected(quic_error(ErrorKind::LocallyClosed, "stream was reset"));
    if (s->tx_stopped) {
      co_return std::unexpected(QuicError{ErrorKind::StreamStopped,
                                          fmt::format("stream stopped by peer with code {}", s->tx_stop_code),
                                          s->tx_stop_code, {}});
    }
    if (s->closed) co_return std::unexpected(quic_error(ErrorKind::LocallyClosed, "stream closed"));
    uint64_t unacked = s->tx_end - s->tx_acked;
    uint64_t share = tx_share(*s);
    // Whole: a piece larger than the share goes once nothing is unacknowledged, so it may pass the share by
    // less than itself.
    const bool full = whole ? unacked > 0 && unacked + data.size() > share : unacked >= share;
    if (full) {
      if (!co_await s->ev.wait()) co_return std::unexpected(cancelled_error());
      continue;
    }
    size_t room = whole ? data.size() : static_cast<size_t>(share - unacked);
    size_t take = std::min(room, data.size());
    size_t copied = 0;
    while (copied < take) {
      size_t bo = static_cast<size_t>((s->tx_end - s->tx_base) % kBlock);
      size_t bi = static_cast<size_t>((s->tx_end - s->tx_base) / kBlock);
      if (bi == s->tx_blocks.size()) s->tx_blocks.push_back(ep_->pool.get());
      size_t n = std::min(kBlock - bo, take - copied);
      std::memcpy(s->tx_blocks[bi]->bytes.data() + bo, data.data() + copied, n);
      copied += n;
      s->tx_end += n;
    }
    data = data.subspan(take);
    if (taken) *taken += take;
    if (!s->queued) {
      s->queued = true;
      send_queue_.push_back(s);
    }
    schedule_write();
  }
  co_return Result<void>{};
}

Task<Result<void>> ConnImpl::finish(std::shared_ptr<StreamImpl> s) {
  auto self = shared_from_this();
  if (close_error) co_return std::unexpected(*close_error);
  if (s->fin_requested) co_return std::unexpected(quic_error(ErrorKind::Finished, "stream already finished"));
  if (auto refused = refusal(*s)) co_return std::unexpected(*refused);
  if (auto refused = evicted(*s)) co_return std::unexpected(*refused);
  if (s->tx_reset || s->tx_stopped || s->closed) {
    co_return std::unexpected(quic_error(ErrorKind::LocallyClosed, "stream closed"));
  }
  s->fin_requested = true;
  if (!s->queued) {
    s->queued = true;
    send_queue_.push_back(s);
  }
  schedule_write();
  co_return Result<void>{};
}

void ConnImpl::reset_stream(const std::shared_ptr<StreamImpl>& s, uint64_t code) {
  if (state != ConnState::Open && state != ConnState::Handshaking) return;
  if (s->closed || s->tx_reset) return;
  s->tx_reset = true;
  s->released = true;
  // Credit for bytes we will never read goes back now.
  if (!s->rx.empty()) {
    ngtcp2_conn_extend_max_offset(conn, s->rx.size());
    s->rx.clear(ep_->pool);
  }
  ng::shutdown_stream(conn, s->id, code);
  // The peer's direction, where it has not ended yet, ends with its answer (on_stream_reset).
  if (s->rx_fin || s->rx_reset) stream_done(*s);
  s->ev.notify();
  schedule_write();
}

void ConnImpl::release_stream(const std::shared_ptr<StreamImpl>& s) {
  if (state != ConnState::Open && state != ConnState::Handshaking) return;
  if (s->closed || s->id < 0) return;
  // No STOP_SENDING here: ngtcp2 then drops what we still had queued on the stream. Incoming bytes are
  // discarded and credited back instead (on_recv_stream_data).
  if (!s->rx.empty()) ngtcp2_conn_extend_max_offset(conn, s->rx.size());
  s->rx.clear(ep_->pool);
  s->released = true;
  if (s->rx_fin || s->rx_reset) stream_done(*s);
  if (!s->fin_requested && !s->tx_reset && !s->tx_stopped) {
    s->fin_requested = true;
    if (!s->queued) {
      s->queued = true;
      send_queue_.push_back(s);
    }
  }
  schedule_write();
}

}  // namespace kiv::quic::detail
