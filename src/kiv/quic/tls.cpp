/*
 * Turns a 32-byte seed into a self-signed certificate and builds the GnuTLS sessions that QUIC
 * handshakes run on. TlsIdentity::create makes the key, certificate and priorities once;
 * make_session applies them to each client or server session and ties it to its ngtcp2 connection
 * and verify function. Once the peer's certificate has arrived, peer_key reads the identity out of
 * it. An identity must outlive the sessions made from it, as they borrow its credentials.
 */
#include "kiv/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/quic/ng.hpp"

namespace kiv::quic::detail {
namespace {

// The cipher suites ngtcp2's GnuTLS glue supports; QUIC forbids the TLS 1.3 middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// RFC 8410 PKCS#8 wrapping of a bare Ed25519 seed (importing the raw seed directly crashes GnuTLS 3.7.9).
constexpr uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

std::string gtls_error(std::string_view what, int rv) { return fmt::format("{}: {}", what, gnutls_strerror(rv)); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

}  // namespace

// Either handle is still null if create gave up partway, so each is freed only when set.
TlsIdentity::~TlsIdentity() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
  if (priority_) gnutls_priority_deinit(priority_);
}

// A failure at any stage returns text naming that stage. Cleanup then frees the local handles, and
// the destructor of out frees the credentials and priorities.
std::expected<std::unique_ptr<TlsIdentity>, std::string> TlsIdentity::create(const Seed& seed) {
  global_init();
  auto out = std::make_unique<TlsIdentity>();
  out->id_.bytes = crypto::ed25519_public_from_seed(seed);

  // Holds the private key in the clear until Cleanup wipes it. The copy relies on the seed being
  // 32 bytes, the room left after the prefix.
  uint8_t der[sizeof kPkcs8Prefix + 32];
  std::copy(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix), der);
  std::copy(seed.begin(), seed.end(), der + sizeof kPkcs8Prefix);
  gnutls_datum_t der_datum{der, sizeof der};

  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_privkey_t signer = nullptr;
  // Holds references, so it sees the handles as they stand at return, not the nulls they start
  // with; one never made is skipped. A plain memset of a dying buffer could be optimised away,
  // which gnutls_memset prevents.
  struct Cleanup {
    gnutls_x509_privkey_t& k;
    gnutls_x509_crt_t& c;
    gnutls_privkey_t& s;
    uint8_t* der;
    ~Cleanup() {
      if (s) gnutls_privkey_deinit(s);
      if (c) gnutls_x509_crt_deinit(c);
      if (k) gnutls_x509_privkey_deinit(k);
      gnutls_memset(der, 0, sizeof kPkcs8Prefix + 32);
    }
  } cleanup{key, crt, signer, der};

  int rv = gnutls_x509_privkey_init(&key);
  // rv carries the first failure down the chain: once it is non-zero no later step runs, and that
  // code reaches the error text.
  if (rv == 0) rv = gnutls_x509_privkey_import(key, &der_datum, GNUTLS_X509_FMT_DER);
  if (rv != 0) return std::unexpected(gtls_error("import key", rv));
  rv = gnutls_x509_crt_init(&crt);
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key);
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt, 3);
  uint8_t serial[8] = {1};
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  time_t now = time(nullptr);
  // Backdated by a day, so a peer that checks dates with a clock slightly behind still finds the
  // certificate valid. The end lies 20 * 365 = 7300 days ahead.
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 86400);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 20LL * 365 * 86400);
  std::string cn = out->id_.to_hex();
  if (rv == 0) rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size());
  if (rv == 0) rv = gnutls_privkey_init(&signer);
  if (rv == 0) rv = gnutls_privkey_import_x509(signer, key, 0);
  // Passing the certificate as its own issuer makes it self-signed. This comes after the fields
  // are set, since the signature covers them.
  if (rv == 0) rv = gnutls_x509_crt_privkey_sign(crt, crt, signer, GNUTLS_DIG_UNKNOWN, 0);
  if (rv != 0) return std::unexpected(gtls_error("make certificate", rv));
  rv = gnutls_certificate_allocate_credentials(&out->creds_);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(out->creds_, &crt, 1, key);
  if (rv != 0) return std::unexpected(gtls_error("set certificate", rv));
  rv = gnutls_priority_init(&out->priority_, kPriority, nullptr);
  if (rv != 0) return std::unexpected(gtls_error("priority", rv));
  return out;
}

namespace {

constexpr unsigned kExtAlpn = 16;
constexpr unsigned kExtQuicTransportParams = 0x39;

struct ClientHelloExts {
  bool alpn = false;
  bool transport_params = false;
};

// Called for each extension of the ClientHello; returning 0 lets the walk go on, so one pass fills
// both flags.
int note_extension(void* ctx, unsigned tls_id, const unsigned char*, unsigned) {
  auto* seen = static_cast<ClientHelloExts*>(ctx);
  if (tls_id == kExtAlpn) seen->alpn = true;
  if (tls_id == kExtQuicTransportParams) seen->transport_params = true;
  return 0;
}

// GnuTLS enforces ALPN only when the extension is there, and ngtcp2's glue knows the transport parameters only
// under their RFC codepoint: a ClientHello lacking either would run a handshake with no protocol or with no
// transport parameters, a state ngtcp2 asserts on. Refused before GnuTLS acts on it; the error becomes the
// alert, and so the Initial-level close code (missing_extension, no_application_protocol).
int require_quic_client_hello(gnutls_session_t, unsigned, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  if (!incoming) return 0;
  ClientHelloExts seen;
  if (gnutls_ext_raw_parse(&seen, note_extension, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO) < 0) {
    return GNUTLS_E_UNEXPECTED_PACKET_LENGTH;
  }
  // Looked at first, so a ClientHello lacking both extensions is refused with missing_extension.
  if (!seen.transport_params) return GNUTLS_E_MISSING_EXTENSION;
  if (!seen.alpn) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

// Serves both roles, picked by GNUTLS_SERVER in flags. On success the caller owns the session and
// must gnutls_deinit it; on failure it is freed here.
std::expected<gnutls_session_t, std::string> make_session(const TlsIdentity& identity, unsigned flags,
                                                          const std::vector<std::string>& alpns,
                                                          ngtcp2_crypto_conn_ref* ref, VerifyFn verify) {
  gnutls_session_t s = nullptr;
  // QUIC does not use the EndOfEarlyData message. With tickets off no connection resumes an
  // earlier one, so each handshake brings the peer's certificate to verify.
  int rv = gnutls_init(&s, flags | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_TICKETS);
  if (rv != 0) return std::unexpected(gtls_error("tls init", rv));
  auto fail = [&](std::string_view what, int code) {
    gnutls_deinit(s);
    return std::unexpected(gtls_error(what, code));
  };
  bool server = (flags & GNUTLS_SERVER) != 0;
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) {
    gnutls_deinit(s);
    return std::unexpected(std::string("tls configure failed"));
  }
  if ((rv = gnutls_priority_set(s, identity.priority())) != 0) return fail("tls priority", rv);
  if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, identity.creds())) != 0) return fail("tls creds", rv);
  // The datums point into the strings of alpns, which outlive this call; the const_cast only
  // satisfies the C type.
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  // Mandatory: two sides with no protocol in common fail the handshake instead of going on without
  // one.
  if ((rv = gnutls_alpn_set_protocols(s, protos.data(), protos.size(), GNUTLS_ALPN_MANDATORY)) != 0) {
    return fail("tls alpn", rv);
  }
  if (server) {
    // A client without a certificate fails the handshake. The next call leaves CA names out of the
    // request, as self-signed certificates have no CA to name.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_certificate_send_x509_rdn_sequence(s, 1);
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, require_quic_client_hello);
  }
  gnutls_session_set_verify_function(s, verify);
  // ngtcp2's callbacks find their connection through this pointer, so it must not be replaced, and
  // ref must outlive the session.
  gnutls_session_set_ptr(s, ref);
  return s;
}

}  // namespace

std::expected<gnutls_session_t, std::string> make_client_session(const TlsIdentity& identity, const std::string& alpn,
                                                                 ngtcp2_crypto_conn_ref* ref, VerifyFn verify) {
  // One key share, X25519's (GnuTLS's default adds P-256's, a key pair made for every dial that no peer of
  // ours takes); a server that wants another group asks for it with a HelloRetryRequest.
  return make_session(identity, GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP, {alpn}, ref, verify);
}

std::expected<gnutls_session_t, std::string> make_server_session(const TlsIdentity& identity,
                                                                 const std::vector<std::string>& alpns,
                                                                 ngtcp2_crypto_conn_ref* ref, VerifyFn verify) {
  return make_session(identity, GNUTLS_SERVER, alpns, ref, verify);
}

// Looks only at the key of the first certificate, the peer's own, not at issuer, names or dates.
// Proof that the peer holds the private key comes from the TLS handshake, not from here.
std::expected<EndpointId, std::string> peer_key(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return std::unexpected(std::string("peer sent no certificate"));
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return std::unexpected(std::string("certificate init failed"));
  struct Free {
    gnutls_x509_crt_t c;
    ~Free() { gnutls_x509_crt_deinit(c); }
  } free_crt{crt};
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) != 0) {
    return std::unexpected(std::string("peer certificate unreadable"));
  }
  if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519) {
    return std::unexpected(std::string("peer key is not Ed25519"));
  }
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  // Ed25519 has no separate y, so none is asked for. GnuTLS allocates x.data, which has to be
  // freed on this path as well as after the copy. The size is checked before 32 bytes are copied.
  if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, nullptr) != 0 || curve != GNUTLS_ECC_CURVE_ED25519 ||
      x.size != 32) {
    if (x.data) gnutls_free(x.data);
    return std::unexpected(std::string("peer key unreadable"));
  }
  EndpointId id;
  std::copy(x.data, x.data + 32, id.bytes.begin());
  gnutls_free(x.data);
  if (!crypto::ed25519_point_decompresses(id.bytes)) {
    return std::unexpected(std::string("peer key is not a valid Ed25519 point"));
  }
  return id;
}

// Empty when no protocol was selected. The bytes belong to the session, so they are copied out.
std::string negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::string alert_name(uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : fmt::format("alert {}", alert);
}

}  // namespace kiv::quic::detail
