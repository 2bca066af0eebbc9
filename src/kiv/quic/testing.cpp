/*
 * Gives tests the endpoint's handshake counters and builds the opening packets of client
 * connections without sending them. `first_packets` moves to the endpoint's strand, where each
 * connection is made, asked for one packet and destroyed before the next begins.
 */
#include "kiv/quic/testing.hpp"

#include "kiv/quic/endpoint.hpp"
#include "kiv/quic/engine.hpp"

namespace kiv::quic {

size_t half_open_count(const Endpoint& ep) { return ep.impl_for_testing()->half_open.count(); }
size_t half_open_peak(const Endpoint& ep) { return ep.impl_for_testing()->half_open.peak(); }

namespace {

Task<std::vector<std::vector<uint8_t>>> first_packets_on_strand(std::shared_ptr<detail::EndpointImpl> ep,
                                                                EndpointAddr to, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  if (to.addrs.empty()) co_return out;
  detail::Socket* sock = ep->socket_for(to.addrs.front());
  if (!sock) co_return out;
  for (size_t i = 0; i < n; ++i) {
    auto c = std::make_shared<detail::ConnImpl>(ep, sock, false);
    if (c->init_client(to.addrs.front(), to.id, std::string(kNetAlpn))) {
      std::vector<uint8_t> pkt(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize ndatalen = -1;
      // Stream id -1 offers no stream data, so ngtcp2 writes only what the handshake needs. A
      // result of 0 or below adds nothing, which leaves `out` shorter than `n`.
      auto len = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, pkt.data(), pkt.size(), &ndatalen, 0, -1,
                                           nullptr, 0, detail::now_ts());
      if (len > 0) {
        pkt.resize(static_cast<size_t>(len));
        out.push_back(std::move(pkt));
      }
    }
    // Reached after a failed `init_client` as well, so each connection made here is torn down.
    c->destroy();
  }
  co_return out;
}

}  // namespace

Task<std::vector<std::vector<uint8_t>>> first_packets(Endpoint from, EndpointAddr to, size_t n) {
  auto ep = from.impl_for_testing()->shared_from_this();
  co_return co_await runtime::run_on(ep->strand, first_packets_on_strand(ep, std::move(to), n));
}

}  // namespace kiv::quic
