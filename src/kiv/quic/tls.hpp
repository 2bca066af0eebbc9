// TLS 1.3 for the QUIC layer (GnuTLS): the endpoint's self-signed Ed25519 certificate made in memory from its
// seed, client and server sessions wired to ngtcp2, and reading the peer's key and the negotiated ALPN.
// An identity is immutable after creation and shared by the endpoint's sessions (all on its strand).
#pragma once

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kiv/quic/quic.hpp"

struct ngtcp2_crypto_conn_ref;

namespace kiv::quic::detail {

class TlsIdentity {
 public:
  static std::expected<std::unique_ptr<TlsIdentity>, std::string> create(const Seed& seed);
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  ~TlsIdentity();

  const EndpointId& id() const { return id_; }
  gnutls_certificate_credentials_t creds() const { return creds_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  EndpointId id_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

using VerifyFn = int (*)(gnutls_session_t);

// The session's pointer is `ref` (ngtcp2's conn_ref); `verify` runs when the peer's certificate arrives.
std::expected<gnutls_session_t, std::string> make_client_session(const TlsIdentity& identity, const std::string& alpn,
                                                                 ngtcp2_crypto_conn_ref* ref, VerifyFn verify);
std::expected<gnutls_session_t, std::string> make_server_session(const TlsIdentity& identity,
                                                                 const std::vector<std::string>& alpns,
                                                                 ngtcp2_crypto_conn_ref* ref, VerifyFn verify);

// The Ed25519 key of the peer's certificate, refused unless it is a curve point.
std::expected<EndpointId, std::string> peer_key(gnutls_session_t session);
std::string negotiated_alpn(gnutls_session_t session);
// "bad_certificate" style name of a TLS alert number.
std::string alert_name(uint8_t alert);

}  // namespace kiv::quic::detail
