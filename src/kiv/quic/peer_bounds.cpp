// Where connections meet the endpoint's bounds on what peers make it hold: the bound on open streams
// (open_stream_bound.hpp keeps its counts, the parties' shares and whose credit is owed) and the one on
// connections up (conn_places.hpp). Here is what the bounds need of a connection: its parties, the ngtcp2 side
// of a credit handed back or a stream refused, which stream or connection gives room, and the diagnostic lines.
// A stream of the peer's refused on arrival is reset and stopped once ngtcp2 has returned (refuse_pending), as a
// connection past the bound is closed then (on_packet). When the connections up fill the bound, a peer under
// its share, or a dial of ours, takes the place of the least recently used connection of the party holding
// the most, or of ours when no peer holds one. Strand only.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {

void EndpointImpl::trace_bound(BoundTrace& trace, std::string_view what) {
  ++trace.since;
  const ngtcp2_tstamp now = now_ts();
  if (trace.last != 0 && now - trace.last < NGTCP2_SECONDS) return;
  diag_line(trace.since == 1 ? fmt::format("QUIC: {}", what)
                             : fmt::format("QUIC: {} ({} times since the last such line)", what, trace.since));
  trace.last = now;
  trace.since = 0;
}

std::string EndpointImpl::conn_limit_text() const {
  return fmt::format("connection limit reached: this host keeps at most {} connections", conn_places.max());
}

bool EndpointImpl::make_conn_room(const ConnParties& p) {
  // The least recently used connection of the party holding the most gives way; when no peer holds one,
  // the least recently used of our own dials, so that neither a dial of ours nor a peer under its share
  // finds every place held for good by connections nothing ever closes.
  const auto party = conn_places.giver(p);
  const auto at = party ? conn_places.gives_at(*party, p) : std::nullopt;
  ConnImpl* lru = nullptr;
  for (const auto& c : conns) {
    if (!c->conn_counted_) continue;
    if (party ? c->parties_.own() || (c->parties_.key != *party && c->parties_.addr != *party)
              : !c->parties_.own()) {
      continue;
    }
    if (at && c->parties_.addr != *at) continue;
    if (!lru || c->last_used_ < lru->last_used_) lru = c.get();
  }
  if (!lru) return false;
  lru->evict(party);
  return true;
}

void EndpointImpl::bound_quic_state() {
  while (quic_state > max_quic_state) {
    // Summed by party (the peer's key and address; a handshake's address alone), among the connections
    // still running: a closing one goes by itself.
    std::unordered_map<std::string, size_t> by_party;
    auto parties_of = [](const ConnImpl& c) {
      const auto addr = "address " + address_party(c.remote_address());
      return std::pair{c.state == ConnState::Open ? "key " + c.remote_id.to_hex() : std::string{}, addr};
    };
    for (const auto& c : conns) {
      if (c->state != ConnState::Open && c->state != ConnState::Handshaking) continue;
      const auto [key, addr] = parties_of(*c);
      if (!key.empty()) by_party[key] += c->ng_heap().bytes();
      by_party[addr] += c->ng_heap().bytes();
    }
    const auto most = std::max_element(by_party.begin(), by_party.end(),
                                       [](const auto& x, const auto& y) { return x.second < y.second; });
    if (most == by_party.end()) return;
    std::shared_ptr<ConnImpl> largest;
    for (const auto& c : conns) {
      if (c->state != ConnState::Open && c->state != ConnState::Handshaking) continue;
      const auto [key, addr] = parties_of(*c);
      if (key != most->first && addr != most->first) continue;
      if (!largest || c->ng_heap().bytes() > largest->ng_heap().bytes()) largest = c;
    }
    if (!largest) return;
    const std::string why = fmt::format(
        "QUIC state limit reached: this host keeps at most {} for its connections, and {} held the most of it",
        max_quic_state % (1 << 20) == 0 ? fmt::format("{} MiB", max_quic_state >> 20)
                                        : fmt::format("{} KiB", max_quic_state >> 10),
        most->first);
    trace_bound(state_trace, fmt::format("closed a connection of {}: {}", short_id(largest->remote_id.to_hex()), why));
    largest->close_app(0, why, quic_error(ErrorKind::LocallyClosed, why));
    largest->destroy();  // its state goes now, not after a closing period
  }
}

Task<Result<std::shared_ptr<ConnImpl>>> EndpointImpl::connect_bounded(EndpointAddr to, std::string alpn) {
  auto self = shared_from_this();
  // The node's own dials always get a place while a peer holds one.
  if (conn_places.full() && !make_conn_room(ConnParties{}))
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
  if (places.full() && (!places.under_share(parties) || !ep_->make_conn_room(parties))) return false;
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

void ConnImpl::evict(const std::optional<std::string>& party) {
  const std::string why =
      party ? fmt::format("{}: {} held the most of them, and this was its least recently used",
                          ep_->conn_limit_text(), *party)
            : fmt::format("{}: this host's own dials held them all, and this was the least recently used",
                          ep_->conn_limit_text());
  ep_->trace_bound(ep_->conn_refusal_trace, fmt::format("closed a connection of {}: {}",
                                                        short_id(remote_id.to_hex()), why));
  leave_conn_place();
  close_app(0, why, quic_error(ErrorKind::LocallyClosed, why));
}

bool ConnImpl::give_room(const std::string& party) {
  auto s = newest_peer_stream();
  if (!s) return false;
  evict_peer_stream(s, party);
  return true;
}

std::shared_ptr<StreamImpl> ConnImpl::newest_peer_stream() const {
  std::shared_ptr<StreamImpl> newest;
  for (const auto& [id, s] : streams_) {
    if (s->hold.counted() && s->hold.peers() && (!newest || id > newest->id)) newest = s;
  }
  return newest;
}

void ConnImpl::evict_peer_stream(const std::shared_ptr<StreamImpl>& s, const std::string& party) {
  ep_->trace_bound(ep_->stream_refusal_trace,
                   fmt::format("refused an open stream of {}: {} streams peers opened are open, this host's "
                               "bound, and {} held the most of them",
                               short_id(remote_id.to_hex()), ep_->open_streams.peer_open(), party));
  ep_->open_streams.evict(stream_account_, s->hold);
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
  if (stream_account_.joined()) return;
  ep_->open_streams.join(stream_account_, peer_parties(remote_id, remote_address()), kStreamCredit);
}

void ConnImpl::leave_stream_bound() {
  ep_->open_streams.release(stream_account_);
  leave_conn_place();
  ep_->local_room_ev.notify();
}

bool ConnImpl::admit_peer_stream(const std::shared_ptr<StreamImpl>& s) {
  join_stream_bound();
  if (ep_->open_streams.admit_peer(stream_account_, s->hold)) return true;
  s->released = true;
  to_refuse_.push_back(s);
  ep_->trace_bound(ep_->stream_refusal_trace,
                   fmt::format("refused a stream of {}: {} streams peers opened are open, this host's bound",
                               short_id(remote_id.to_hex()), ep_->open_streams.peer_open()));
  return false;
}

void ConnImpl::stream_done(StreamImpl& s) {
  if (s.id < 0) return;
  const auto done = ep_->open_streams.done(stream_account_, s.hold);
  if (done.local_room) ep_->local_room_ev.notify();
  if (done.credit_owed) {
    ep_->trace_bound(ep_->credit_wait_trace,
                     fmt::format("{} streams peers opened are open or in their credit, this host's bound: a new "
                                 "stream of {} waits for credit",
                                 ep_->open_streams.peer_claims(), short_id(remote_id.to_hex())));
  }
}

bool ConnImpl::takes_credit() const { return state == ConnState::Open; }

void ConnImpl::grant_credit() {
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
