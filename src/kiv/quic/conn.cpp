// One QUIC connection: ngtcp2 + GnuTLS state, its streams, the write loop, the timer and the closing and
// draining periods. Everything here runs on the owning endpoint's strand.
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/udp.hpp"

namespace kiv::quic::detail {
namespace {

std::atomic<uint64_t> next_stable_id{1};

ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { crypto::random_bytes({dest, len}); }

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void* sud) {
  return self(ud)->on_recv_stream_data(flags, id, data, len, static_cast<StreamImpl*>(sud));
}
int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
  return self(ud)->on_acked(id, offset, len, static_cast<StreamImpl*>(sud));
}
int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud) {
  return self(ud)->on_stream_close(flags, id, code, static_cast<StreamImpl*>(sud));
}
int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  return self(ud)->on_stream_reset(id, code, static_cast<StreamImpl*>(sud));
}
int stop_sending_cb(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
  return self(ud)->on_stop_sending(id, code, static_cast<StreamImpl*>(sud));
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_confirmed(); }
int extend_max_local_streams_cb(ngtcp2_conn*, uint64_t, void* ud) { return self(ud)->on_extend_max_local_streams(); }
int extend_max_stream_data_cb(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
  return self(ud)->on_extend_max_stream_data(static_cast<StreamImpl*>(sud));
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return self(ud)->on_new_cid(cid, token, cidlen);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud)->on_remove_cid(cid); }
int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->got_stateless_reset = true;
  return 0;
}

int verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->on_verify(session);
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.recv_stateless_reset = stateless_reset_cb;
  return cb;
}

bool is_loopback(const SocketAddr& a) { return a.address().is_loopback(); }

QuicError err(ErrorKind kind, std::string message) { return QuicError{kind, std::move(message), 0, {}}; }
QuicError cancelled_error() { return err(ErrorKind::Cancelled, "operation cancelled"); }

}  // namespace

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, Socket* sock, bool server)
    : stable_id(next_stable_id++), ep_(std::move(ep)), sock_(sock), server_(server),
      ev_(ep_->strand), timer_(ep_->strand) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  ep_->conn_count++;
}

ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls_) gnutls_deinit(tls_);
}

void ConnImpl::common_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool loopback) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = 24 << 20;
  s.max_stream_window = 16 << 20;
  if (ep_->max_payload > 0) {
    s.max_tx_udp_payload_size = ep_->max_payload;
    s.no_tx_udp_payload_size_shaping = 1;
  } else if (loopback && ep_->loopback_payload > 0) {
    // The loopback MTU is 64 KiB: per-datagram cost, not bandwidth, bounds QUIC there.
    s.max_tx_udp_payload_size = ep_->loopback_payload;
    s.no_tx_udp_payload_size_shaping = 1;
  }
  ngtcp2_transport_params_default(&p);
  if (ep_->max_payload > 0) p.max_udp_payload_size = ep_->max_payload;
  p.initial_max_stream_data_bidi_local = 1 << 20;
  p.initial_max_stream_data_bidi_remote = 1 << 20;
  p.initial_max_data = 4 << 20;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<uint64_t>(ep_->transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  p.disable_active_migration = 1;
}

void ConnImpl::set_path(const sockaddr* remote, socklen_t len) {
  std::memcpy(&remote_, remote, len);
  remote_len_ = len;
  remote_addr = to_socket_addr(remote);
}

bool ConnImpl::init_client(const SocketAddr& remote, const EndpointId& expected, const std::string& want_alpn) {
  expected_ = expected;
  set_path(remote.data(), static_cast<socklen_t>(remote.size()));
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  crypto::random_bytes({dcid.data, kCidLen});
  crypto::random_bytes({scid.data, kCidLen});
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  common_settings(s, p, is_loopback(remote) && sock_->local_addr.address().is_loopback());
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&sock_->local), sock_->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_}};
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) {
    close_error = err(ErrorKind::Connect, fmt::format("connection setup failed: {}", ngtcp2_strerror(rv)));
    return false;
  }
  TlsIdentity* id = ep_->identity.get();
  auto session = make_client_session(*id, want_alpn, &conn_ref_, verify_cb);
  if (!session) {
    close_error = err(ErrorKind::Connect, session.error());
    return false;
  }
  tls_ = *session;
  if (ep_->omit_client_certificate) {
    static gnutls_certificate_credentials_t bare = [] {
      gnutls_certificate_credentials_t c = nullptr;
      gnutls_certificate_allocate_credentials(&c);
      return c;
    }();
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, bare);
  }
  ngtcp2_conn_set_tls_native_handle(conn, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn,
                                     static_cast<uint64_t>(ep_->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  cids_.emplace_back(scid);
  ep_->register_cid(Cid(scid), this);
  return true;
}

bool ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remote_len,
                           const ngtcp2_cid* odcid) {
  set_path(remote, remote_len);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  crypto::random_bytes({scid.data, kCidLen});
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  common_settings(s, p, remote_addr.address().is_loopback() && sock_->local_addr.address().is_loopback());
  ng::set_token(&s, hd);
  if (odcid) {
    ng::set_original_dcid(&p, *odcid);
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    ng::set_original_dcid(&p, hd.dcid);
  }
  p.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep_->reset_secret.data(),
                                               ep_->reset_secret.size(), &scid);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&sock_->local), sock_->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_}};
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return false;
  auto session = make_server_session(*ep_->identity, ep_->alpns, &conn_ref_, verify_cb);
  if (!session) return false;
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn,
                                     static_cast<uint64_t>(ep_->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  cids_.emplace_back(scid);
  ep_->register_cid(Cid(scid), this);
  // Retransmitted Initials still carry the client's original destination id.
  cids_.emplace_back(hd.dcid);
  ep_->register_cid(Cid(hd.dcid), this);
  return true;
}

// ---- callbacks ----

int ConnImpl::on_verify(gnutls_session_t session) {
  auto key = peer_key(session);
  if (!key) {
    verify_failure_ = key.error();
    return -1;
  }
  if (expected_ && *key != *expected_) {
    verify_failure_ = "peer key does not match the dialed id";
    return -1;
  }
  // Authenticated only once the handshake completes (CertificateVerify comes after this).
  peer_key_ = *key;
  return 0;
}

int ConnImpl::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len, StreamImpl* s) {
  if (!s || s->released) {
    // Nobody will read this: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) s->rx_deliver(ep_->pool, data, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->ev.notify();
  return 0;
}

int ConnImpl::on_acked(int64_t, uint64_t offset, uint64_t len, StreamImpl* s) {
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx_blocks.empty() && s->tx_base + kBlock <= s->tx_acked) {
    ep_->pool.put(std::move(s->tx_blocks.front()));
    s->tx_blocks.pop_front();
    s->tx_base += kBlock;
  }
  s->ev.notify();
  return 0;
}

int ConnImpl::on_stream_open(int64_t id) {
  if (!is_remote_stream(id) || !ngtcp2_is_bidi_stream(id)) return 0;
  auto s = std::make_shared<StreamImpl>(ep_->strand);
  s->id = id;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  streams_[id] = s;
  accept_queue_.push_back(s);
  ev_.notify();
  return 0;
}

int ConnImpl::on_stream_close(uint32_t, int64_t id, uint64_t, StreamImpl* s) {
  if (s) {
    s->closed = true;
    s->ev.notify();
  }
  if (is_remote_stream(id) && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  streams_.erase(id);
  return 0;
}

int ConnImpl::on_stream_reset(int64_t, uint64_t code, StreamImpl* s) {
  if (s) {
    s->rx_reset = true;
    s->rx_reset_code = code;
    s->ev.notify();
  }
  return 0;
}

int ConnImpl::on_stop_sending(int64_t, uint64_t code, StreamImpl* s) {
  if (s) {
    s->tx_stopped = true;
    s->tx_stop_code = code;
    s->ev.notify();
  }
  return 0;
}

int ConnImpl::on_handshake_completed() {
  leave_half_open();
  if (peer_key_) remote_id = *peer_key_;
  alpn = negotiated_alpn(tls_);
  if (server_) {
    state = ConnState::Open;
    asio::post(ep_->strand, [self = shared_from_this()] {
      if (self->state == ConnState::Open) self->ep_->server_ready(self);
    });
  }
  ev_.notify();
  return 0;
}

int ConnImpl::on_handshake_confirmed() {
  if (!server_ && state == ConnState::Handshaking) state = ConnState::Open;
  ev_.notify();
  return 0;
}

int ConnImpl::on_extend_max_local_streams() {
  ev_.notify();
  return 0;
}

int ConnImpl::on_extend_max_stream_data(StreamImpl* s) {
  if (s && s->blocked) {
    s->blocked = false;
    if (s->has_pending() && !s->queued) {
      auto it = streams_.find(s->id);
      if (it != streams_.end()) {
        s->queued = true;
        send_queue_.push_back(it->second);
      }
    }
  }
  return 0;
}

int ConnImpl::on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  crypto::random_bytes({cid->data, cidlen});
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret.data(), ep_->reset_secret.size(), cid) !=
      0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  cids_.emplace_back(*cid);
  ep_->register_cid(Cid(*cid), this);
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  Cid c(*cid);
  ep_->unregister_cid(c);
  std::erase(cids_, c);
  return 0;
}

// ---- packets in ----

void ConnImpl::on_packet(const sockaddr* remote, socklen_t remote_len, const uint8_t* data, size_t len,
                         ngtcp2_tstamp ts) {
  heard = true;
  if (state == ConnState::Closing) {
    // Answer with our close again, less and less often.
    ++close_pkt_rx_;
    if ((close_pkt_rx_ & (close_pkt_rx_ - 1)) == 0 && !close_pkt_.empty()) {
      std::memcpy(ep_->txbuf.data(), close_pkt_.data(), close_pkt_.size());
      size_t n = close_pkt_.size();
      ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&remote_), remote_len_, &n, 1);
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
  if (rv != 0) handle_read_error(rv);
}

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

void ConnImpl::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // A stateless reset also lands here: ngtcp2 reports it as draining with no close frame.
      closed_by_peer_ = !got_stateless_reset;
      fail_all(got_stateless_reset ? err(state == ConnState::Handshaking ? ErrorKind::Connect : ErrorKind::Reset,
                                         "connection reset by peer (stateless reset)")
                                   : peer_close_error());
      enter_draining();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      fail_all(state == ConnState::Handshaking ? err(ErrorKind::Connect, "handshake failed: connection dropped")
                                               : err(ErrorKind::Reset, "connection dropped"));
      destroy();
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      std::string why = !verify_failure_.empty() ? verify_failure_ : alert_name(alert);
      QuicError e = err(ErrorKind::Connect, fmt::format("handshake failed: {}", why));
      ng::CloseError ce;
      ng::close_error_default(&ce);
      ng::close_error_set_tls_alert(&ce, alert);
      uint8_t* buf = ep_->txbuf.data();
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, NGTCP2_MAX_UDP_PAYLOAD_SIZE, &ce,
                                                  now_ts());
      if (n > 0) close_pkt_.assign(buf, buf + n);
      fail_all(e);
      break;
    }
    default: {
      ng::CloseError ce;
      ng::close_error_default(&ce);
      ng::close_error_set_liberr(&ce, rv);
      uint8_t* buf = ep_->txbuf.data();
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, NGTCP2_MAX_UDP_PAYLOAD_SIZE, &ce,
                                                  now_ts());
      if (n > 0) close_pkt_.assign(buf, buf + n);
      fail_all(err(state == ConnState::Handshaking ? ErrorKind::Connect : ErrorKind::TransportClose,
                   fmt::format("protocol error: {}", ngtcp2_strerror(rv))));
      break;
    }
  }
  // Closing period: our close goes out now and again when the peer keeps sending.
  if (!close_pkt_.empty()) {
    std::memcpy(ep_->txbuf.data(), close_pkt_.data(), close_pkt_.size());
    size_t n = close_pkt_.size();
    ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&remote_), remote_len_, &n, 1);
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
  for (auto& [id, s] : streams_) s->ev.notify();
  for (auto& s : accept_queue_) s->ev.notify();
}

// ---- close ----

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
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  uint8_t* buf = ep_->txbuf.data();
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, buf, NGTCP2_MAX_UDP_PAYLOAD_SIZE, &ce, now_ts());
  fail_all(why);
  if (n > 0) {
    close_pkt_.assign(buf, buf + n);
    size_t len = static_cast<size_t>(n);
    ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&remote_), remote_len_, &len, 1);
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
  if (!close_error) close_error = err(ErrorKind::LocallyClosed, "connection closed locally");
  fail_all(*close_error);
  state = ConnState::Destroyed;
  leave_half_open();
  timer_.cancel();
  for (const auto& c : cids_) {
    auto it = ep_->cids.find(c);
    if (it != ep_->cids.end() && it->second == this) ep_->cids.erase(it);
  }
  cids_.clear();
  // Streams hold no reference back; clearing breaks nothing the application still holds.
  for (auto& [id, s] : streams_) s->closed = true;
  streams_.clear();
  accept_queue_.clear();
  send_queue_.clear();
  conn_blocked_.clear();
  ep_->conn_count--;
  ep_->remove_conn(shared_from_this());
}

void ConnImpl::leave_half_open() {
  if (half_open_key_.empty()) return;
  ep_->half_open.remove(half_open_key_);
  half_open_key_.clear();
}

// ---- timer ----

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
      fail_all(state == ConnState::Handshaking ? err(ErrorKind::Connect, "handshake timed out")
                                               : err(ErrorKind::TimedOut, "connection timed out"));
      destroy();
      return;
    }
    if (rv != 0) {
      handle_read_error(rv);
      return;
    }
  }
  write();
}

// ---- packets out ----

void ConnImpl::schedule_write() {
  if (write_posted_ || state == ConnState::Destroyed) return;
  write_posted_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->write_posted_ = false;
    self->write();
  });
}

void ConnImpl::flush(size_t count) {
  if (count == 0) return;
  if (!ep_->send_packets(*sock_, reinterpret_cast<const sockaddr*>(&remote_), remote_len_, pkt_sizes_, count)) {
    ep_->wait_writable(*sock_, shared_from_this());
  }
}

void ConnImpl::write() {
  if (state != ConnState::Handshaking && state != ConnState::Open) return;
  if (sock_->write_blocked) {
    ep_->wait_writable(*sock_, shared_from_this());
    return;
  }
  if (!conn_blocked_.empty()) {
    for (auto& b : conn_blocked_) send_queue_.push_back(std::move(b));
    conn_blocked_.clear();
  }
  ngtcp2_tstamp ts = now_ts();
  size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  // At least a few packets a round whatever their size: one 64 KiB datagram a round leaves sender and
  // receiver taking turns instead of overlapping.
  size_t limit = std::clamp<size_t>(quantum / std::max<size_t>(max_pkt, 1), kMinBatch, kMaxBatch);
  limit = std::min(limit, ep_->txbuf.size() / std::max<size_t>(max_pkt, 1));
  uint8_t* base = ep_->txbuf.data();
  size_t off = 0;
  size_t count = 0;
  bool more = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  while (count < limit) {
    std::shared_ptr<StreamImpl> s;
    while (!send_queue_.empty()) {
      auto& front = send_queue_.front();
      if (!front->closed && front->has_pending() && !front->blocked) {
        s = front;
        break;
      }
      front->queued = false;
      send_queue_.pop_front();
    }
    ngtcp2_vec vec[2];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    size_t datalen = 0;
    if (s) {
      sid = s->id;
      uint64_t pos = s->tx_sent;
      while (pos < s->tx_end && nvec < 2) {
        size_t bi = static_cast<size_t>((pos - s->tx_base) / kBlock);
        size_t bo = static_cast<size_t>((pos - s->tx_base) % kBlock);
        size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock - bo, s->tx_end - pos));
        vec[nvec].base = s->tx_blocks[bi]->bytes.data() + bo;
        vec[nvec].len = n;
        ++nvec;
        pos += n;
        datalen += n;
      }
      if (s->fin_requested && pos == s->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, base + off, max_pkt, &ndatalen, flags, sid,
                                            nvec ? vec : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<size_t>(ndatalen) == datalen) s->fin_sent = true;
      if (!s->has_pending()) {
        s->queued = false;
        send_queue_.pop_front();
      } else if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        // Round robin: the next stream gets the rest of the packet.
        send_queue_.push_back(s);
        send_queue_.pop_front();
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        send_queue_.pop_front();
        conn_blocked_.push_back(s);  // still counted as queued
        continue;
      }
      if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      flush(count);
      handle_read_error(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) {
      more = false;
      break;
    }
    pkt_sizes_[count++] = static_cast<size_t>(nwrite);
    off += static_cast<size_t>(nwrite);
  }
  flush(count);
  ng::update_pkt_tx_time(conn, ts);
  arm_timer();
  // A full round may have left more to send: let received packets in first, then go on.
  if (more && count == limit) schedule_write();
}

// ---- application side ----

ConnImpl::DialFailure ConnImpl::dial_failure() const {
  if (closed_by_peer_) return DialFailure::PeerAnswered;
  if (!verify_failure_.empty()) return DialFailure::WrongKey;
  return DialFailure::NoAnswer;
}

Task<Result<void>> ConnImpl::handshake() {
  auto self = shared_from_this();
  while (state == ConnState::Handshaking && !close_error) {
    if (!co_await ev_.wait()) co_return std::unexpected(cancelled_error());
  }
  if (close_error) co_return std::unexpected(*close_error);
  co_return Result<void>{};
}

Task<Result<std::shared_ptr<StreamImpl>>> ConnImpl::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (close_error) co_return std::unexpected(*close_error);
    auto s = std::make_shared<StreamImpl>(ep_->strand);
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, s.get());
    if (rv == 0) {
      s->id = id;
      streams_[id] = s;
      co_return s;
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return std::unexpected(err(ErrorKind::LocallyClosed, fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    }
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
    if (!s->rx.empty() && !buf.empty()) {
      size_t n = s->rx.take(ep_->pool, buf.data(), buf.size());
      consumed(*s, n);
      co_return n;
    }
    if (s->rx_reset) {
      co_return std::unexpected(QuicError{ErrorKind::StreamReset,
                                          fmt::format("stream reset by peer with code {}", s->rx_reset_code),
                                          s->rx_reset_code, {}});
    }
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

Task<Result<void>> ConnImpl::write_all(std::shared_ptr<StreamImpl> s, std::span<const uint8_t> data, size_t* taken) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (close_error) co_return std::unexpected(*close_error);
    if (s->fin_requested) co_return std::unexpected(err(ErrorKind::Finished, "stream already finished"));
    if (s->tx_reset) co_return std::unexpected(err(ErrorKind::LocallyClosed, "stream was reset"));
    if (s->tx_stopped) {
      co_return std::unexpected(QuicError{ErrorKind::StreamStopped,
                                          fmt::format("stream stopped by peer with code {}", s->tx_stop_code),
                                          s->tx_stop_code, {}});
    }
    if (s->closed) co_return std::unexpected(err(ErrorKind::LocallyClosed, "stream closed"));
    uint64_t unacked = s->tx_end - s->tx_acked;
    uint64_t share = tx_share(*s);
    if (unacked >= share) {
      if (!co_await s->ev.wait()) co_return std::unexpected(cancelled_error());
      continue;
    }
    size_t room = static_cast<size_t>(share - unacked);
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
  if (s->fin_requested) co_return std::unexpected(err(ErrorKind::Finished, "stream already finished"));
  if (s->tx_reset || s->tx_stopped || s->closed) co_return std::unexpected(err(ErrorKind::LocallyClosed, "stream closed"));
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
  if (!s->fin_requested && !s->tx_reset && !s->tx_stopped) {
    s->fin_requested = true;
    if (!s->queued) {
      s->queued = true;
      send_queue_.push_back(s);
    }
  }
  schedule_write();
}

Task<QuicError> ConnImpl::closed() {
  auto self = shared_from_this();
  while (!close_error) {
    if (!co_await ev_.wait()) co_return cancelled_error();
  }
  co_return *close_error;
}

}  // namespace kiv::quic::detail
