// What ngtcp2 and GnuTLS tell a connection: static trampolines from the C callbacks into ConnImpl methods,
// the callback table, and the methods, which update connection and stream state and wake waiters, never
// calling the application. Strand only (ngtcp2 calls them from inside the connection's own calls).
#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"

namespace kiv::quic::detail {
namespace {

ConnImpl* to_conn(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { crypto::random_bytes({dest, len}); }

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void* sud) {
  return to_conn(ud)->on_recv_stream_data(flags, id, data, len, static_cast<StreamImpl*>(sud));
}
int acked_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
  return to_conn(ud)->on_acked(id, offset, len, static_cast<StreamImpl*>(sud));
}
int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) { return to_conn(ud)->on_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud) {
  return to_conn(ud)->on_stream_close(flags, id, code, static_cast<StreamImpl*>(sud));
}
int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  return to_conn(ud)->on_stream_reset(id, code, static_cast<StreamImpl*>(sud));
}
int stop_sending_cb(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void* sud) {
  return to_conn(ud)->on_stop_sending(id, code, static_cast<StreamImpl*>(sud));
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return to_conn(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return to_conn(ud)->on_handshake_confirmed(); }
int extend_max_local_streams_cb(ngtcp2_conn*, uint64_t, void* ud) { return to_conn(ud)->on_extend_max_local_streams(); }
int extend_max_stream_data_cb(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
  return to_conn(ud)->on_extend_max_stream_data(static_cast<StreamImpl*>(sud));
}
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  return to_conn(ud)->on_new_cid(cid, token, cidlen);
}
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return to_conn(ud)->on_remove_cid(cid); }
int path_validation_cb(ngtcp2_conn*, uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* ud) {
  return to_conn(ud)->on_path_validation(path, res);
}
int dcid_status_cb(ngtcp2_conn*, int, uint64_t, const ngtcp2_cid*, const uint8_t*, void* ud) {
  return to_conn(ud)->on_dcid_status();
}
int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  to_conn(ud)->got_stateless_reset = true;
  return 0;
}

}  // namespace

ngtcp2_conn* ConnImpl::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

int ConnImpl::verify_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnImpl*>(ref->user_data)->on_verify(session);
}

ngtcp2_callbacks crypto_callbacks(bool server) {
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
  return cb;
}

ngtcp2_callbacks ConnImpl::callbacks(bool server) {
  ngtcp2_callbacks cb = crypto_callbacks(server);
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
  cb.path_validation = path_validation_cb;
  cb.dcid_status = dcid_status_cb;
  return cb;
}

int ConnImpl::on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result result) {
  // A peer's new address counts once it answered our challenge and ngtcp2 made it the connection's path; a
  // failed one leaves ngtcp2 back on the old path, which is still ours.
  if (result != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) return 0;
  const ngtcp2_addr& now = ngtcp2_conn_get_path(conn)->remote;
  if (now.addrlen != path->remote.addrlen || std::memcmp(now.addr, path->remote.addr, now.addrlen) != 0) return 0;
  set_path(reinterpret_cast<const sockaddr*>(now.addr), static_cast<socklen_t>(now.addrlen));
  return 0;
}

int ConnImpl::on_dcid_status() {
  reset_tokens_stale_ = true;
  return 0;
}

void ConnImpl::refresh_reset_tokens() {
  reset_tokens_stale_ = false;
  if (!conn) return;
  std::vector<ngtcp2_cid_token> active(ngtcp2_conn_get_num_active_dcid(conn));
  active.resize(ngtcp2_conn_get_active_dcid(conn, active.data()));
  drop_reset_tokens();
  for (const auto& a : active) {
    if (!a.token_present) continue;
    ResetToken t;
    std::copy(std::begin(a.token), std::end(a.token), t.begin());
    // A token another connection's peer gave too stays that one's: a peer cannot take over a reset meant
    // for another.
    if (ep_->reset_tokens.try_emplace(t, this).second) reset_tokens_.push_back(t);
  }
}

void ConnImpl::drop_reset_tokens() {
  for (const auto& t : reset_tokens_) {
    auto it = ep_->reset_tokens.find(t);
    if (it != ep_->reset_tokens.end() && it->second == this) ep_->reset_tokens.erase(it);
  }
  reset_tokens_.clear();
}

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
  if (len > 0) last_used_ = now_ts();
  if (!s || s->released) {
    // Nobody will read this: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
      s->rx_fin = true;
      stream_done(*s);
    }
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
  if (s->tx_acked == s->tx_end) {
    // Everything written is acknowledged: the last block goes back too, however little of it was used, so
    // that an idle stream holds none (one byte would keep 64 KiB). The next write starts a fresh one.
    s->tx_blocks.clear(ep_->pool);
    s->tx_base = s->tx_end;
  }
  while (!s->tx_blocks.empty() && s->tx_base + kBlock <= s->tx_acked) {
    ep_->pool.put(std::move(s->tx_blocks.front()));
    s->tx_blocks.pop_front();
    s->tx_base += kBlock;
  }
  s->ev.notify();
  return 0;
}

int ConnImpl::on_stream_open(int64_t id) {
  // A connection over the endpoint's bound takes no stream: it is closed once ngtcp2 returns, and without a
  // stream of ours the bytes are credited back unread.
  if (!is_remote_stream(id) || !ngtcp2_is_bidi_stream(id) || refuse_conn_) return 0;
  auto s = std::make_shared<StreamImpl>(ep_->strand);
  s->id = id;
  ngtcp2_conn_set_stream_user_data(conn, id, s.get());
  streams_[id] = s;
  if (!admit_peer_stream(s)) return 0;
  accept_queue_.push_back(s);
  ev_.notify();
  return 0;
}

int ConnImpl::on_stream_close(uint32_t, int64_t id, uint64_t, StreamImpl* s) {
  // A stream that was never ours (ngtcp2 gives its credit back itself) has no StreamImpl.
  if (s) {
    s->closed = true;
    s->ev.notify();
    stream_done(*s);
  }
  streams_.erase(id);
  return 0;
}

int ConnImpl::on_stream_reset(int64_t, uint64_t code, StreamImpl* s) {
  if (s) {
    s->rx_reset = true;
    s->rx_reset_code = code;
    s->ev.notify();
    if (s->released) stream_done(*s);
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
  reset_tokens_stale_ = true;  // the server's token came with its transport parameters
  if (peer_key_) remote_id = *peer_key_;
  // The server's Finished covers its CertificateVerify, made with the key on_verify matched to the dialed id.
  key_proven_ = !server_ && peer_key_.has_value();
  alpn = negotiated_alpn(tls_);
  if (server_) {
    state = ConnState::Open;
    if (!take_conn_place()) {
      refuse_conn_ = true;  // closed once ngtcp2 returns (on_packet)
      return 0;
    }
    asio::post(ep_->strand, [self = shared_from_this()] {
      if (self->state == ConnState::Open) self->ep_->server_ready(self);
    });
  }
  join_stream_bound();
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

}  // namespace kiv::quic::detail
