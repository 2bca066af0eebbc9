// The one place that includes ngtcp2: the 0.12 API plus shims for the names that change in 1.x
// (connection-close errors, stream shutdown flags, connection statistics), so a move to 1.x edits this file.
// Internal to the QUIC layer; nothing outside src/kiv/quic sees ngtcp2 types.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdint>
#include <string_view>

namespace kiv::quic::ng {

#if NGTCP2_VERSION_NUM < 0x010000
using CloseError = ngtcp2_connection_close_error;
inline void close_error_default(CloseError* e) { ngtcp2_connection_close_error_default(e); }
inline void close_error_set_app(CloseError* e, uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error_set_application_error(e, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
}
inline void close_error_set_liberr(CloseError* e, int liberr) {
  ngtcp2_connection_close_error_set_transport_error_liberr(e, liberr, nullptr, 0);
}
inline void close_error_set_tls_alert(CloseError* e, uint8_t alert) {
  ngtcp2_connection_close_error_set_transport_error_tls_alert(e, alert, nullptr, 0);
}
inline void get_close_error(ngtcp2_conn* c, CloseError* e) { ngtcp2_conn_get_connection_close_error(c, e); }
inline constexpr auto kAppCloseType = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
inline int shutdown_stream(ngtcp2_conn* c, int64_t id, uint64_t code) { return ngtcp2_conn_shutdown_stream(c, id, code); }
inline bool has_rtt_sample(ngtcp2_conn* c) {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c, &st);
  return st.first_rtt_sample_ts != UINT64_MAX;
}
// 0.12.1 paces from the 333 ms initial RTT before any sample and stalls the handshake for ~22 ms; pacing
// starts only once an RTT was measured (fixed upstream in 0.14).
inline void update_pkt_tx_time(ngtcp2_conn* c, ngtcp2_tstamp ts) {
  if (has_rtt_sample(c)) ngtcp2_conn_update_pkt_tx_time(c, ts);
}
inline void set_token(ngtcp2_settings* s, const ngtcp2_pkt_hd& hd) { s->token = hd.token; }
inline void set_original_dcid(ngtcp2_transport_params* p, const ngtcp2_cid& dcid) { p->original_dcid = dcid; }
#else
#error "port the shims in ng.hpp to ngtcp2 1.x (ngtcp2_ccerr, shutdown flags, ngtcp2_conn_info, token fields)"
#endif

}  // namespace kiv::quic::ng
