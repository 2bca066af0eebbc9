/*
 * Plays a QUIC client whose ClientHello can be rewritten on its way from GnuTLS to ngtcp2.
 * `create` ties a connection and a TLS session together through one heap-held `State`. Asking for
 * datagrams makes ngtcp2 run the handshake; GnuTLS hands its messages to the hook in `State`, and
 * the bytes, edited if they are the ClientHello, are queued in ngtcp2 and come out as protected
 * packets. Incoming datagrams advance the connection or record a close or a version list, and
 * `play` alternates the two directions over a socket until either is recorded or time runs out.
 */
#include "kiv/quic/testing/hello_forger.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/conn_impl.hpp"
#include "kiv/quic/ng.hpp"
#include "kiv/quic/tls.hpp"

namespace kiv::quic::testing {

namespace {

constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtTransportParams = 0x39;
constexpr size_t kCid = 18;

void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Each name gets a one-byte length and the whole list a two-byte one: {"ab", "c"} becomes 00 05 02
// 61 62 01 63.
std::vector<uint8_t> encode_alpns(const std::vector<std::string>& alpns) {
  std::vector<uint8_t> list;
  for (const auto& a : alpns) {
    list.push_back(static_cast<uint8_t>(a.size()));
    list.insert(list.end(), a.begin(), a.end());
  }
  std::vector<uint8_t> body;
  put16(body, list.size());
  body.insert(body.end(), list.begin(), list.end());
  return body;
}

// `create` writes v1 for a version this rejects, and `datagrams` then relabels it, so both must
// decide by the same test.
bool ngtcp2_speaks(uint32_t v) {
  return v == NGTCP2_PROTO_VER_V1 || v == NGTCP2_PROTO_VER_V2_DRAFT ||
         (v >= NGTCP2_PROTO_VER_DRAFT_MIN && v <= NGTCP2_PROTO_VER_DRAFT_MAX);
}

const detail::TlsIdentity& forger_identity() {
  static std::unique_ptr<detail::TlsIdentity> id;
  static std::once_flag once;
  std::call_once(once, [] { id = std::move(*detail::TlsIdentity::create(crypto::random_array<32>())); });
  return *id;
}

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  cid->datalen = cidlen;
  crypto::random_bytes({cid->data, cidlen});
  crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

int accept_any(gnutls_session_t) { return 0; }

}  // namespace

std::vector<uint8_t> edit_client_hello(const std::vector<uint8_t>& hello, const HelloEdit& edit) {
  // type(1) length(3) | version(2) random(32) session id(1+n) suites(2+n) compression(1+n) extensions(2+n)
  const size_t n = hello.size();
  // 39 bytes reach through the session id's length byte at offset 38, the first length read below.
  if (n < 4 + 35 || hello[0] != 1) return hello;
  size_t p = 4 + 34;
  // With a 32-byte session id `p` goes from 38 to 71. A skip may pass the end, so the bounds are
  // tested again before the next length is read.
  p += 1 + hello[p];
  if (p + 2 > n) return hello;
  p += 2 + (size_t{hello[p]} << 8 | hello[p + 1]);
  if (p + 1 > n) return hello;
  p += 1 + hello[p];
  if (p + 2 > n) return hello;
  const size_t exts_at = p;
  const size_t exts_end = std::min(n, p + 2 + (size_t{hello[p]} << 8 | hello[p + 1]));
  std::vector<uint8_t> exts;
  auto put_ext = [&](uint16_t type, const uint8_t* data, size_t len) {
    put16(exts, type);
    put16(exts, len);
    exts.insert(exts.end(), data, data + len);
  };
  for (p = exts_at + 2; p + 4 <= exts_end;) {
    const uint16_t type = static_cast<uint16_t>(hello[p] << 8 | hello[p + 1]);
    // An extension that claims more than the block has left is cut to what is there; the loop
    // condition keeps the subtraction from wrapping.
    const size_t len = std::min(exts_end - p - 4, size_t{hello[p + 2]} << 8 | hello[p + 3]);
    const uint8_t* data = hello.data() + p + 4;
    p += 4 + len;
    // Transport parameters and ALPN are settled in their own branches, so listing either type in
    // `drop` has no effect.
    if (type == kExtTransportParams) {
      if (!edit.transport_params_ext) continue;
      const auto& tp = edit.transport_params;
      put_ext(*edit.transport_params_ext, tp ? tp->data() : data, tp ? tp->size() : len);
    } else if (type == kExtAlpn) {
      if (!edit.alpns) continue;
      auto body = edit.alpn_raw ? *edit.alpn_raw : encode_alpns(*edit.alpns);
      put_ext(kExtAlpn, body.data(), body.size());
    } else if (std::find(edit.drop.begin(), edit.drop.end(), type) == edit.drop.end()) {
      put_ext(type, data, len);
    }
  }
  for (const auto& [type, body] : edit.extra) put_ext(type, body.data(), body.size());
  // A ClientHello is at most 2^16 - 1 bytes of extensions; what does not fit is cut off.
  if (exts.size() > 0xffff) exts.resize(0xffff);
  std::vector<uint8_t> out(hello.begin() + 4, hello.begin() + static_cast<ptrdiff_t>(exts_at));
  put16(out, exts.size());
  out.insert(out.end(), exts.begin(), exts.end());
  // The 3-byte length is rebuilt for the new body: 300 bytes give 00 01 2c.
  std::vector<uint8_t> msg{1, static_cast<uint8_t>(out.size() >> 16), static_cast<uint8_t>(out.size() >> 8),
                           static_cast<uint8_t>(out.size())};
  msg.insert(msg.end(), out.begin(), out.end());
  return msg;
}

struct HelloForger::State {
  HelloEdit edit;
  SocketAddr local, remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t no_certificate = nullptr;  // in place of the identity's, when keyless
  ngtcp2_crypto_conn_ref ref{};

  // The connection goes first because it holds the session as its TLS handle, and the credentials
  // last because the session refers to them without owning them.
  ~State() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (no_certificate) gnutls_certificate_free_credentials(no_certificate);
  }

  // Points into `local` and `remote`, so the path is good only while this State lives.
  ngtcp2_path path() {
    return {{const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data())),
             static_cast<ngtcp2_socklen>(local.size())},
            {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data())),
             static_cast<ngtcp2_socklen>(remote.size())},
            nullptr};
  }

  // GnuTLS hands each handshake message it writes to this function (its "read" is ngtcp2's side of it).
  static int on_handshake_message(gnutls_session_t session, gnutls_record_encryption_level_t level,
                                  gnutls_handshake_description_t htype, const void* data, size_t len) {
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* st = static_cast<State*>(ref->user_data);
    std::vector<uint8_t> msg(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    // GnuTLS has already taken its own version of the message into the handshake transcript. An
    // edit that changes bytes therefore leaves the two sides with different transcripts and
    // different handshake keys, and the handshake cannot complete; an edit that changes none
    // leaves it intact.
    if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO) msg = edit_client_hello(msg, st->edit);
    // ngtcp2 keeps its own copy of the bytes, so `msg` may end with this call.
    int rv = ngtcp2_conn_submit_crypto_data(st->conn, ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level),
                                            msg.data(), msg.size());
    return rv == 0 ? 0 : -1;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<State*>(ref->user_data)->conn; }
};

std::unique_ptr<HelloForger> HelloForger::create(const SocketAddr& local, const SocketAddr& remote, HelloEdit edit) {
  auto st = std::make_unique<State>();
  st->edit = std::move(edit);
  st->local = local;
  st->remote = remote;
  // This reference and the connection's user data both hold the State's address, so it must stay
  // put; handing on the unique_ptr does not move it.
  st->ref = {State::get_conn, st.get()};
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCid;
  crypto::random_bytes({dcid.data, kCid});
  crypto::random_bytes({scid.data, kCid});
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = detail::now_ts();
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = 4;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 16;
  ngtcp2_callbacks cb = detail::crypto_callbacks(false);
  cb.get_new_connection_id = new_cid_cb;
  const uint32_t version = ngtcp2_speaks(st->edit.version) ? st->edit.version : NGTCP2_PROTO_VER_V1;
  ngtcp2_path path = st->path();
  if (ngtcp2_conn_client_new(&st->conn, &dcid, &scid, &path, version, &cb, &s, &p, nullptr, st.get()) != 0) {
    return nullptr;
  }
  auto session = detail::make_client_session(forger_identity(), "kiv-core/net/0", &st->ref, accept_any);
  if (!session) return nullptr;
  st->tls = *session;
  if (!st->edit.certificate) {
    // Credentials with no certificate in them: GnuTLS then answers a CertificateRequest with an empty list.
    if (gnutls_certificate_allocate_credentials(&st->no_certificate) != 0 ||
        gnutls_credentials_set(st->tls, GNUTLS_CRD_CERTIFICATE, st->no_certificate) != 0) {
      return nullptr;
    }
  }
  // Has to be in place before the first `datagrams` call, which starts the handshake and makes
  // GnuTLS write the ClientHello.
  gnutls_handshake_set_read_function(st->tls, State::on_handshake_message);
  ngtcp2_conn_set_tls_native_handle(st->conn, st->tls);
  return std::unique_ptr<HelloForger>(new HelloForger(std::move(st)));
}

HelloForger::HelloForger(std::unique_ptr<State> state) : st_(std::move(state)) {}
HelloForger::~HelloForger() = default;

std::vector<Datagram> HelloForger::datagrams() {
  std::vector<Datagram> out;
  const uint32_t label = st_->edit.version;
  for (int i = 0; i < 64; ++i) {
    Datagram d(1500);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_pkt(st_->conn, &ps.path, &pi, d.data(), d.size(), detail::now_ts());
    if (n <= 0) break;
    d.resize(static_cast<size_t>(n));
    // Only long headers carry a version, in bytes 1 to 4: label 0x0a1b2c3d is stored as 0a 1b 2c
    // 3d. The packet was sealed as v1 with the version among its authenticated bytes, so after
    // this it no longer opens as v1.
    if (!ngtcp2_speaks(label) && (d[0] & 0x80) && d.size() >= 5) {
      for (int b = 0; b < 4; ++b) d[1 + b] = static_cast<uint8_t>(label >> (24 - 8 * b));
    }
    out.push_back(std::move(d));
  }
  return out;
}

void HelloForger::receive(const uint8_t* data, size_t len) {
  // Handled ahead of ngtcp2, whose connection may be running v1 under another label. Seven bytes
  // cover the first byte, the version and the length bytes of two empty ids.
  if (len >= 7 && (data[0] & 0x80) && data[1] == 0 && data[2] == 0 && data[3] == 0 && data[4] == 0) {
    // Version Negotiation: header form, version 0, both ids, then the versions.
    size_t p = 5;
    p += 1 + data[p];
    if (p >= len) return;
    p += 1 + data[p];
    std::vector<uint32_t> versions;
    for (; p + 4 <= len; p += 4) {
      versions.push_back(uint32_t{data[p]} << 24 | uint32_t{data[p + 1]} << 16 | uint32_t{data[p + 2]} << 8 |
                         data[p + 3]);
    }
    offered_ = std::move(versions);
    return;
  }
  ngtcp2_path path = st_->path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(st_->conn, &path, &pi, data, len, detail::now_ts());
  if (rv == NGTCP2_ERR_DRAINING || ngtcp2_conn_is_in_draining_period(st_->conn)) {
    ng::CloseError e;
    ng::get_close_error(st_->conn, &e);
    close_code_ = e.error_code;
    close_reason_.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
    // Long header, v1 type bits 00: an Initial.
    close_in_initial_ = (data[0] & 0xb0) == 0x80;
  }
}

void HelloForger::play(int fd, std::chrono::milliseconds limit) {
  const SocketAddr& to = st_->remote;
  auto send = [&](const std::vector<Datagram>& ds) {
    for (const auto& d : ds) {
      ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
    }
  };
  auto first = datagrams();
  send(first);
  // Resends the same bytes; another `datagrams` call would not write these packets again.
  send(first);
  const auto until = std::chrono::steady_clock::now() + limit;
  Datagram buf(65536);
  while (!close_code_ && !offered_) {
    // Rounded up, so that a remaining 0.4 ms is waited out as 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    receive(buf.data(), static_cast<size_t>(n));
    // No ngtcp2 timer is driven here: after the doubled first flight, packets go out only when a
    // datagram has come in.
    send(datagrams());
  }
}

bool HelloForger::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(st_->conn) != 0; }

}  // namespace kiv::quic::testing
