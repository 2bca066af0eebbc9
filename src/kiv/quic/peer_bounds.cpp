// The endpoint's bounds on what peers make it hold, kept by its connections. A stream counts as open until
// the peer's direction has ended and the application has read that end (or let the stream go); the streams
// peers opened that count, with the credit peers hold and have not used, stay within max_open_streams, and
// so do those opened here. A peer's credit comes back as each of its streams stops counting, whatever this
// side does with its own half, so a connection carries any number of streams over its life, at most
// kStreamCredit open at once; while the endpoint is at its bound the connection is owed the credit instead,
// paid in turn as streams anywhere stop counting. Initial credit of a new connection can take the endpoint
// past the bound: a stream beyond it is refused. Connections up, dialed and accepted, stay within max_conns.
// Strand only.
#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {

void EndpointImpl::trace_bound(BoundTrace& trace, std::string_view what) {
  ++trace.since;
  const ngtcp2_tstamp now = now_ts();
  if (trace.last != 0 && now - trace.last < NGTCP2_SECONDS) return;
  diag_line(trace.since == 1 ? fmt::format("quic: {}", what)
                             : fmt::format("quic: {} ({} times since the last such line)", what, trace.since));
  trace.last = now;
  trace.since = 0;
}

void EndpointImpl::pay_owed_credit() {
  while (peer_stream_claims < max_open_streams && !credit_owed.empty()) {
    auto c = credit_owed.front().lock();
    credit_owed.pop_front();
    if (!c || c->credit_owed_ == 0 || c->state != ConnState::Open) continue;
    --c->credit_owed_;
    c->grant_credit();
    if (c->credit_owed_ > 0) credit_owed.push_back(c);
  }
}

std::string EndpointImpl::conn_limit_text() const {
  return fmt::format("connection limit reached: this host keeps at most {} connections", max_conns);
}

Task<Result<std::shared_ptr<ConnImpl>>> EndpointImpl::connect_bounded(EndpointAddr to, std::string alpn) {
  auto self = shared_from_this();
  if (peer_conns >= max_conns) co_return std::unexpected(QuicError{ErrorKind::Connect, conn_limit_text(), 0, {}});
  auto c = co_await connect(std::move(to), std::move(alpn));
  // Other dials, or peers, may have taken the last places meanwhile.
  if (!c || (*c)->take_conn_place()) co_return c;
  (*c)->close_app(0, conn_limit_text(), QuicError{ErrorKind::LocallyClosed, conn_limit_text(), 0, {}});
  co_return std::unexpected(QuicError{ErrorKind::Connect, conn_limit_text(), 0, {}});
}

bool ConnImpl::take_conn_place() {
  if (conn_counted_) return true;
  if (ep_->peer_conns >= ep_->max_conns) return false;
  conn_counted_ = true;
  ++ep_->peer_conns;
  return true;
}

void ConnImpl::join_stream_bound() {
  if (in_stream_bound_) return;
  in_stream_bound_ = true;
  credit_out_ = kStreamCredit;
  ep_->peer_stream_claims += credit_out_;
}

void ConnImpl::leave_stream_bound() {
  if (in_stream_bound_) ep_->peer_stream_claims -= credit_out_ + peer_open_;
  in_stream_bound_ = false;
  ep_->peer_streams_open -= peer_open_;
  ep_->local_streams_open -= local_open_;
  credit_out_ = credit_owed_ = peer_open_ = local_open_ = 0;
  if (conn_counted_) --ep_->peer_conns;
  conn_counted_ = false;
  ep_->local_room_ev.notify();
  ep_->pay_owed_credit();
}

bool ConnImpl::admit_peer_stream(const std::shared_ptr<StreamImpl>& s) {
  join_stream_bound();
  // The credit it used either becomes an open stream or, for a refused one, is gone until it comes back.
  if (credit_out_ > 0) {
    --credit_out_;
    --ep_->peer_stream_claims;
  }
  if (ep_->peer_streams_open >= ep_->max_open_streams) {
    s->refused = true;
    s->released = true;
    to_refuse_.push_back(s);
    ep_->trace_bound(ep_->stream_refusal_trace,
                     fmt::format("refused a stream of {}: {} streams peers opened are open, this host's bound",
                                 short_id(remote_id.to_hex()), ep_->peer_streams_open));
    return false;
  }
  s->counted = true;
  ++peer_open_;
  ++ep_->peer_streams_open;
  ++ep_->peer_stream_claims;
  return true;
}

void ConnImpl::stream_done(StreamImpl& s) {
  if (s.rx_done || s.id < 0) return;
  s.rx_done = true;
  const bool remote = is_remote_stream(s.id);
  if (s.counted) {
    s.counted = false;
    if (remote) {
      --peer_open_;
      --ep_->peer_streams_open;
      --ep_->peer_stream_claims;
    } else {
      --local_open_;
      --ep_->local_streams_open;
      ep_->local_room_ev.notify();
    }
  }
  if (!remote) return;
  give_credit();
  ep_->pay_owed_credit();
}

void ConnImpl::give_credit() {
  if (state != ConnState::Open || !in_stream_bound_) return;
  // Those owed before go first.
  if (credit_owed_ == 0 && ep_->credit_owed.empty() && ep_->peer_stream_claims < ep_->max_open_streams) {
    grant_credit();
    return;
  }
  if (credit_owed_++ == 0) ep_->credit_owed.push_back(weak_from_this());
  ep_->trace_bound(ep_->credit_wait_trace,
                   fmt::format("{} streams peers opened are open or in their credit, this host's bound: a new "
                               "stream of {} waits for credit",
                               ep_->peer_stream_claims, short_id(remote_id.to_hex())));
}

void ConnImpl::grant_credit() {
  ++credit_out_;
  ++ep_->peer_stream_claims;
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  schedule_write();
}

void ConnImpl::refuse_pending() {
  for (auto& s : to_refuse_) {
    if (!s->closed) ng::shutdown_stream(conn, s->id, kStreamRefusedCode);
  }
  to_refuse_.clear();
}

}  // namespace kiv::quic::detail
