// A connection's setup as client or server (transport settings, TLS session, first connection ids) and the
// waits on its whole life: the handshake and the close. Strand only.
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/endpoint_impl.hpp"
#include "kiv/quic/udp.hpp"

namespace kiv::quic::detail {
namespace {

// One counter serves all endpoints in the process, whose strands may run on different threads,
// hence the atomic.
std::atomic<uint64_t> next_stable_id{1};

bool is_loopback(const SocketAddr& a) { return a.address().is_loopback(); }

}  // namespace

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> ep, Socket* sock, bool server)
    : stable_id(next_stable_id++), ep_(std::move(ep)), sock_(sock), server_(server),
      ev_(ep_->strand), timer_(ep_->strand) {
  // The TLS session is given a pointer to conn_ref_, and the callbacks get from it back to this
  // object, so both fields are set before any session exists.
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
  heap_.add_to(&ep_->quic_state);
  ep_->conn_count++;
}

ConnImpl::~ConnImpl() {
  heap_.detach();
  // Runs in the destructor body because the ngtcp2 connection was allocated through heap_, which
  // has to be alive while it is freed.
  free_state();
}

// Pointers are nulled as they are freed, so a second call does nothing and the counters drop once
// per object.
void ConnImpl::free_state() {
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
    note_ng_conn(-1);
  }
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
    note_tls_session(-1);
  }
}

void ConnImpl::common_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, bool loopback) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Ceilings for ngtcp2's automatic window growth: a connection starts at 4 MiB and may reach 24,
  // a stream starts at 1 MiB and may reach 16.
  s.max_window = 24 << 20;
  s.max_stream_window = 16 << 20;
  // ngtcp2 counts time in nanoseconds: a count of 10000 becomes 10,000,000,000.
  s.handshake_timeout = static_cast<uint64_t>(ep_->transport.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  if (ep_->max_payload > 0) {
    s.max_tx_udp_payload_size = ep_->max_payload;
    // Without this flag ngtcp2 holds datagrams to its small default size until path MTU discovery
    // raises it.
    s.no_tx_udp_payload_size_shaping = 1;
  } else if (loopback && ep_->loopback_payload > 0) {
    // The loopback MTU is 64 KiB: per-datagram cost, not bandwidth, bounds QUIC there.
    s.max_tx_udp_payload_size = ep_->loopback_payload;
    s.no_tx_udp_payload_size_shaping = 1;
  }
  ngtcp2_transport_params_default(&p);
  // Limits what the peer may send to us, while the settings above limit what we send.
  if (ep_->max_payload > 0) p.max_udp_payload_size = ep_->max_payload;
  p.initial_max_stream_data_bidi_local = 1 << 20;
  p.initial_max_stream_data_bidi_remote = 1 << 20;
  p.initial_max_data = 4 << 20;
  p.initial_max_streams_bidi = kStreamCredit;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<uint64_t>(ep_->transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  // The peer is asked not to migrate on purpose, but its address can still change, for instance
  // behind a NAT; on_path_validation then calls set_path again.
  p.disable_active_migration = 1;
}

void ConnImpl::set_path(const sockaddr* remote, socklen_t len) {
  std::memcpy(&remote_, remote, len);
  remote_len_ = len;
  // remote_ and remote_len_ stay on the strand; the lock covers just the copy that
  // remote_address() hands out.
  std::lock_guard lock(remote_mu_);
  remote_addr_ = to_socket_addr(remote);
}

SocketAddr ConnImpl::remote_address() const {
  std::lock_guard lock(remote_mu_);
  return remote_addr_;
}

// On failure close_error holds the reason, and whatever was already created stays in place for
// free_state.
bool ConnImpl::init_client(const SocketAddr& remote, const EndpointId& expected, const std::string& want_alpn) {
  expected_ = expected;
  set_path(remote.data(), static_cast<socklen_t>(remote.size()));
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  // The client picks the server's first destination id itself; QUIC wants it unpredictable and at
  // least 8 bytes long.
  crypto::random_bytes({dcid.data, kCidLen});
  crypto::random_bytes({scid.data, kCidLen});
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  common_settings(s, p, is_loopback(remote) && sock_->local_addr.address().is_loopback());
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&sock_->local), sock_->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_}};
  ngtcp2_callbacks cb = callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, heap_.mem(), this);
  if (rv == 0) note_ng_conn(1);
  if (rv != 0) {
    close_error = quic_error(ErrorKind::Connect, fmt::format("connection setup failed: {}", ngtcp2_strerror(rv)));
    return false;
  }
  TlsIdentity* id = ep_->identity.get();
  auto session = make_client_session(*id, want_alpn, &conn_ref_, verify_cb);
  if (!session) {
    close_error = quic_error(ErrorKind::Connect, session.error());
    return false;
  }
  start_with(*session, scid);
  return true;
}

// Takes ownership of the session, which free_state releases. Needs conn to exist already.
void ConnImpl::start_with(gnutls_session_t session, const ngtcp2_cid& scid) {
  tls_ = session;
  note_tls_session(1);
  ngtcp2_conn_set_tls_native_handle(conn, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn,
                                     static_cast<uint64_t>(ep_->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  cids_.emplace_back(scid);
  // The peer addresses its datagrams to our source id, so they reach this connection only once it
  // is registered.
  ep_->register_cid(Cid(scid), this);
}

// A non-null odcid means the client came back after a Retry. Unlike init_client, a failure here
// sets no close_error.
bool ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const sockaddr* remote, socklen_t remote_len,
                           const ngtcp2_cid* odcid) {
  set_path(remote, remote_len);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  crypto::random_bytes({scid.data, kCidLen});
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  common_settings(s, p, remote_address().address().is_loopback() && sock_->local_addr.address().is_loopback());
  ng::set_token(&s, hd);
  if (odcid) {
    ng::set_original_dcid(&p, *odcid);
    // After a Retry, hd.dcid is the id that the Retry gave out. The client checks both ids in the
    // transport parameters against what it saw.
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
  } else {
    ng::set_original_dcid(&p, hd.dcid);
  }
  p.stateless_reset_token_present = 1;
  // Derived from the endpoint's secret and the id, so it can be computed again from those two
  // without any connection state.
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, ep_->reset_secret.data(),
                                               ep_->reset_secret.size(), &scid);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&sock_->local), sock_->local_len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_}};
  ngtcp2_callbacks cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, heap_.mem(), this);
  if (rv != 0) return false;
  note_ng_conn(1);
  auto session = make_server_session(*ep_->identity, ep_->alpns, &conn_ref_, verify_cb);
  if (!session) return false;
  start_with(*session, scid);
  // Retransmitted Initials still carry the client's original destination id.
  cids_.emplace_back(hd.dcid);
  ep_->register_cid(Cid(hd.dcid), this);
  return true;
}

ConnImpl::DialFailure ConnImpl::dial_failure() const {
  // A close from the peer outranks a key failure. key_proven_ is set when a client's handshake
  // completes, so an earlier close counts as unproven.
  if (closed_by_peer_) return key_proven_ ? DialFailure::PeerAnswered : DialFailure::UnprovenAnswer;
  if (!verify_failure_.empty()) return DialFailure::WrongKey;
  return DialFailure::NoAnswer;
}

Task<Result<void>> ConnImpl::handshake() {
  // Keeps the object alive while the coroutine is suspended.
  auto self = shared_from_this();
  // ev_ is also notified for other events, such as a new stream, so the state is checked after
  // each wake. A client leaves this loop on confirmation, a server already on completion.
  while (state == ConnState::Handshaking && !close_error) {
    if (!co_await ev_.wait()) co_return std::unexpected(cancelled_error());
  }
  // Tested after the loop too, since the connection may have opened and closed before this waiter
  // ran.
  if (close_error) co_return std::unexpected(*close_error);
  co_return Result<void>{};
}

Task<QuicError> ConnImpl::closed() {
  auto self = shared_from_this();
  while (!close_error) {
    // A cancelled wait returns the cancellation error, which does not mean that the connection has
    // closed.
    if (!co_await ev_.wait()) co_return cancelled_error();
  }
  co_return *close_error;
}

}  // namespace kiv::quic::detail
