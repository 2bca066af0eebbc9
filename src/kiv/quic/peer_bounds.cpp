// The endpoint's bounds on what peers make it hold, kept by its connections. A stream counts as open until
// the peer's direction has ended and the application has read that end (or let the stream go); the streams
// peers opened that count, with the credit peers hold and have not used, stay within max_open_streams, and
// so do those opened here. A peer's credit comes back as each of its streams stops counting, whatever this
// side does with its own half, so a connection carries any number of streams over its life, at most
// kStreamCredit open at once; while the endpoint is at its bound the connection is owed the credit instead,
// paid in turn as streams anywhere stop counting. A connection holding less than its equal share of the bound
// (open streams and unused credit) gets its credit back even so: the initial credit of many idle connections
// would otherwise leave every connection waiting. Credit can thus take the endpoint past the bound: a stream
// beyond it is refused. The streams peers opened are also counted by party, as connections are: when the bound
// is full a stream of a party under its share takes the room of the newest stream of the party holding the
// most, which is refused (reset and stopped with kStreamRefusedCode) as one past the bound is; a stream of a
// party at or over its share is refused. Connections up, dialed and accepted, stay within the bound of conn_places: when it is
// full a peer under its share, or a dial of ours, takes the place of the least recently used connection of the
// party holding the most.
// Strand only.
#include <algorithm>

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

size_t EndpointImpl::stream_credit_share() const {
  return std::max<size_t>(1, max_open_streams / std::max<size_t>(1, stream_conns));
}

void EndpointImpl::pay_owed_credit() {
  // In turn while the bound has room; past it, each connection still up to its share, so that no connection
  // waits for credit others hold unused.
  const size_t share = stream_credit_share();
  for (size_t n = credit_owed.size(); n > 0 && !credit_owed.empty(); --n) {
    auto c = credit_owed.front().lock();
    credit_owed.pop_front();
    if (!c || c->credit_owed_ == 0 || c->state != ConnState::Open) continue;
    while (c->credit_owed_ > 0 && (peer_stream_claims < max_open_streams || c->stream_claims() < share)) {
      --c->credit_owed_;
      c->grant_credit();
    }
    if (c->credit_owed_ > 0) credit_owed.push_back(c);
  }
}

std::string EndpointImpl::conn_limit_text() const {
  return fmt::format("connection limit reached: this host keeps at most {} connections", conn_places.max());
}

bool EndpointImpl::make_conn_room() {
  auto party = conn_places.most_held();
  if (!party) return false;
  ConnImpl* lru = nullptr;
  for (const auto& c : conns) {
    if (!c->conn_counted_ || c->parties_.own()) continue;
    if (c->parties_.key != *party && c->parties_.addr != *party) continue;
    if (!lru || c->last_used_ < lru->last_used_) lru = c.get();
  }
  if (!lru) return false;
  lru->evict(*party);
  return true;
}

Task<Result<std::shared_ptr<ConnImpl>>> EndpointImpl::connect_bounded(EndpointAddr to, std::string alpn) {
  auto self = shared_from_this();
  // The node's own dials always get a place while a peer holds one.
  if (conn_places.full() && !make_conn_room())
    co_return std::unexpected(QuicError{ErrorKind::Connect, conn_limit_text(), 0, {}});
  auto c = co_await connect(std::move(to), std::move(alpn));
  // Other dials, or peers, may have taken the last places meanwhile.
  if (!c || (*c)->take_conn_place()) co_return c;
  (*c)->close_app(0, conn_limit_text(), QuicError{ErrorKind::LocallyClosed, conn_limit_text(), 0, {}});
  co_return std::unexpected(QuicError{ErrorKind::Connect, conn_limit_text(), 0, {}});
}

bool ConnImpl::take_conn_place() {
  if (conn_counted_) return true;
  ConnParties parties = server_ ? peer_parties(remote_id, remote_address()) : ConnParties{};
  auto& places = ep_->conn_places;
  // A peer over its share waits for a place to come free; one under it, and a dial of ours, takes one.
  if (places.full() && (!places.under_share(parties) || !ep_->make_conn_room())) return false;
  if (places.full()) return false;
  places.take(parties);
  parties_ = std::move(parties);
  conn_counted_ = true;
  last_used_ = now_ts();
  return true;
}

void ConnImpl::leave_conn_place() {
  if (!conn_counted_) return;
  ep_->conn_places.give(parties_);
  conn_counted_ = false;
  parties_ = {};
}

void ConnImpl::evict(const std::string& party) {
  const std::string why =
      fmt::format("{}: {} held the most of them, and this was its least recently used", ep_->conn_limit_text(),
                  party);
  ep_->trace_bound(ep_->conn_refusal_trace, fmt::format("closed a connection of {}: {}",
                                                        short_id(remote_id.to_hex()), why));
  leave_conn_place();
  close_app(0, why, quic_error(ErrorKind::LocallyClosed, why));
}

bool EndpointImpl::make_stream_room() {
  auto party = peer_stream_shares.most_held();
  if (!party) return false;
  // Its connection holding the most of them gives its newest.
  ConnImpl* from = nullptr;
  for (const auto& c : conns) {
    if (!c->in_stream_bound_ || c->peer_open_ == 0) continue;
    if (c->stream_parties_.key != *party && c->stream_parties_.addr != *party) continue;
    if (!from || c->peer_open_ > from->peer_open_) from = c.get();
  }
  if (!from) return false;
  auto s = from->newest_peer_stream();
  if (!s) return false;
  from->evict_peer_stream(s, *party);
  return true;
}

std::shared_ptr<StreamImpl> ConnImpl::newest_peer_stream() const {
  std::shared_ptr<StreamImpl> newest;
  for (const auto& [id, s] : streams_) {
    if (s->counted && is_remote_stream(id) && (!newest || id > newest->id)) newest = s;
  }
  return newest;
}

void ConnImpl::evict_peer_stream(const std::shared_ptr<StreamImpl>& s, const std::string& party) {
  ep_->trace_bound(ep_->stream_refusal_trace,
                   fmt::format("refused an open stream of {}: {} streams peers opened are open, this host's "
                               "bound, and {} held the most of them",
                               short_id(remote_id.to_hex()), ep_->peer_streams_open, party));
  s->counted = false;
  s->refused = true;
  --peer_open_;
  --ep_->peer_streams_open;
  --ep_->peer_stream_claims;
  ep_->peer_stream_shares.give(stream_parties_);
  // As a stream refused on arrival: reset and stopped, its unread bytes credited back; its credit comes back
  // once ngtcp2 is done with it (stream_done). The application's handle reads the refusal.
  if (!s->rx.empty()) {
    ngtcp2_conn_extend_max_offset(conn, s->rx.size());
    s->rx.clear(ep_->pool);
  }
  s->tx_reset = true;
  s->released = true;
  if (!s->closed) ng::shutdown_stream(conn, s->id, kStreamRefusedCode);
  s->ev.notify();
  schedule_write();
}

void ConnImpl::join_stream_bound() {
  if (in_stream_bound_) return;
  in_stream_bound_ = true;
  stream_parties_ = peer_parties(remote_id, remote_address());
  ++ep_->stream_conns;
  credit_out_ = kStreamCredit;
  ep_->peer_stream_claims += credit_out_;
}

void ConnImpl::leave_stream_bound() {
  if (in_stream_bound_) {
    ep_->peer_stream_claims -= credit_out_ + peer_open_;
    --ep_->stream_conns;
    for (uint64_t i = 0; i < peer_open_; ++i) ep_->peer_stream_shares.give(stream_parties_);
  }
  in_stream_bound_ = false;
  stream_parties_ = {};
  ep_->peer_streams_open -= peer_open_;
  ep_->local_streams_open -= local_open_;
  credit_out_ = credit_owed_ = peer_open_ = local_open_ = 0;
  leave_conn_place();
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
  // A party under its share finds room at the party holding the most.
  if (ep_->peer_streams_open >= ep_->max_open_streams &&
      !(ep_->peer_stream_shares.under_share(stream_parties_) && ep_->make_stream_room())) {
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
  ep_->peer_stream_shares.take(stream_parties_);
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
      ep_->peer_stream_shares.give(stream_parties_);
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
  // Those owed before go first while the bound has room; a connection under its share of the bound gets its
  // credit whatever others hold.
  if (credit_owed_ == 0 && ((ep_->credit_owed.empty() && ep_->peer_stream_claims < ep_->max_open_streams) ||
                            stream_claims() < ep_->stream_credit_share())) {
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
