/*
 * Lets tests read an endpoint's internals and drive client handshakes that stop early. Some probes
 * read through `TestAccess` at once, while those for `quic_state`, the block pool and the
 * discovery cache hop onto the endpoint's strand and return a value from there. Both dialling
 * hooks work on the strand with `new_dial` and `next_initial`: one collects first packets and
 * destroys each connection straight away, the other keeps its connections so that a Retry can be
 * matched to its dial, answered from the socket it reached, and counted.
 */
#include "kiv/quic/testing/endpoint_probes.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "kiv/quic/lan_discovery.hpp"
#include "kiv/quic/ng_heap.hpp"
#include "kiv/quic/testing/access.hpp"
#include "kiv/quic/node_endpoint.hpp"

namespace kiv::quic {

std::weak_ptr<void> endpoint_state(const Endpoint& ep) { return detail::TestAccess::impl(ep)->weak_from_this(); }

size_t half_open_count(const Endpoint& ep) { return detail::TestAccess::impl(ep)->half_open.count(); }
size_t half_open_peak(const Endpoint& ep) { return detail::TestAccess::impl(ep)->half_open.peak(); }

QuicHeld quic_held() {
  const auto t = detail::ng_totals();
  return QuicHeld{t.conns, t.tls_sessions, t.bytes};
}

Task<size_t> quic_state_bytes(Endpoint ep) {
  auto* impl = detail::TestAccess::impl(ep);
  // `impl` goes in as a parameter, which the coroutine frame copies; a capture would live in the
  // temporary lambda and dangle if the coroutine outlived it.
  co_return co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl) -> Task<size_t> {
    co_return impl->quic_state;
  }(impl));
}

bool has_lan_discovery(const Endpoint& ep) { return detail::TestAccess::impl(ep)->lan != nullptr; }

Task<size_t> idle_blocks(Endpoint ep) {
  auto* impl = detail::TestAccess::impl(ep);
  co_return co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl) -> Task<size_t> {
    co_return impl->pool.idle();
  }(impl));
}

Task<std::vector<SocketAddr>> lan_known(Endpoint ep, EndpointId id) {
  auto* impl = detail::TestAccess::impl(ep);
  co_return co_await runtime::run_on(impl->strand, [](detail::EndpointImpl* impl, EndpointId id) -> Task<std::vector<SocketAddr>> {
    // No discovery and nothing known for `id` can both give an empty list; `has_lan_discovery`
    // tells them apart.
    co_return impl->lan ? impl->lan->known(id) : std::vector<SocketAddr>{};
  }(impl, id));
}

namespace {

// The client's next Initial, or empty when it has none to send.
std::vector<uint8_t> next_initial(detail::ConnImpl& c) {
  std::vector<uint8_t> pkt(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize ndatalen = -1;
  // Once the connection has read a Retry, this same call yields the Initial that carries the
  // token.
  auto len = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, pkt.data(), pkt.size(), &ndatalen, 0, -1, nullptr, 0,
                                       detail::now_ts());
  pkt.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return pkt;
}

// A client connection of `ep` to the first address of `to` that nothing drives: the caller writes its packets
// and destroys it. Null when it cannot be set up.
std::shared_ptr<detail::ConnImpl> new_dial(const std::shared_ptr<detail::EndpointImpl>& ep, detail::Socket* sock,
                                           const EndpointAddr& to) {
  auto c = std::make_shared<detail::ConnImpl>(ep, sock, false);
  if (c->init_client(to.addrs.front(), to.id, "kiv-core/net/0")) return c;
  c->destroy();
  return nullptr;
}

Task<std::vector<std::vector<uint8_t>>> first_packets_on_strand(std::shared_ptr<detail::EndpointImpl> ep,
                                                                EndpointAddr to, size_t n) {
  std::vector<std::vector<uint8_t>> out;
  if (to.addrs.empty()) co_return out;
  detail::Socket* sock = ep->socket_for(to.addrs.front());
  if (!sock) co_return out;
  for (size_t i = 0; i < n; ++i) {
    auto c = new_dial(ep, sock, to);
    if (!c) continue;
    if (auto pkt = next_initial(*c); !pkt.empty()) out.push_back(std::move(pkt));
    c->destroy();
  }
  co_return out;
}

// The mask keeps the long-header bit and the two type bits and ignores 0x40: 0xf0 gives 0xb0, a v1
// Retry, while an Initial's 0xc0 gives 0x80.
bool is_retry(const uint8_t* data, size_t len) { return len > 0 && (data[0] & 0xb0) == 0xb0; }

Task<size_t> echo_retries_on_strand(std::shared_ptr<detail::EndpointImpl> ep, EndpointAddr to, std::vector<int> fds,
                                    size_t n) {
  if (to.addrs.empty() || fds.empty()) co_return 0;
  // Refers into the coroutine's own copy of `to`, so it holds for the whole run.
  const SocketAddr& target = to.addrs.front();
  detail::Socket* sock = ep->socket_for(target);
  if (!sock) co_return 0;
  std::vector<std::shared_ptr<detail::ConnImpl>> dials;
  size_t echoed = 0;
  std::vector<uint8_t> buf(65536);
  auto send = [&](int fd, const std::vector<uint8_t>& pkt) {
    ::sendto(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL, target.data(), static_cast<socklen_t>(target.size()));
  };
  // The token binds the address it was sent to: the echo leaves through the socket the Retry came to.
  auto echo_one = [&](int fd) {
    ssize_t len = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (len <= 0 || !is_retry(buf.data(), static_cast<size_t>(len))) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, buf.data(), static_cast<size_t>(len), 0) != 0) return;
    // A Retry is addressed to the id the client chose for itself, which leads back to its dial;
    // `dials` keeps that connection alive behind the raw pointer.
    auto it = ep->cids.find(detail::Cid(vc.dcid, vc.dcidlen));
    if (it == ep->cids.end()) return;
    detail::ConnImpl* c = it->second;
    ngtcp2_pkt_info pi{};
    // The datagram reached a test socket, but it is presented under the connection's current path,
    // so ngtcp2 sees no change of address.
    if (ngtcp2_conn_read_pkt(c->conn, ngtcp2_conn_get_path(c->conn), &pi, buf.data(), static_cast<size_t>(len),
                             detail::now_ts()) != 0)
      return;
    auto pkt = next_initial(*c);
    if (pkt.empty()) return;
    send(fd, pkt);
    ++echoed;
  };
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  // Answers the Retries that come within `quiet_ms` of each other.
  auto echo = [&](int quiet_ms) {
    // Each wait starts afresh at `quiet_ms`, and a timeout ends the loop. One datagram is read per
    // ready socket and round; poll reports the socket again while more are queued.
    while (::poll(polled.data(), polled.size(), quiet_ms) > 0) {
      for (const auto& p : polled) {
        if (p.revents & POLLIN) echo_one(p.fd);
      }
    }
  };
  // In small batches, so that the acceptor's socket buffer drops none of them.
  for (size_t i = 0; i < n; ++i) {
    auto c = new_dial(ep, sock, to);
    if (!c) continue;
    // With 3 sockets, the dial at `i` = 4 goes out through `fds[1]`.
    send(fds[i % fds.size()], next_initial(*c));
    dials.push_back(std::move(c));
    if (dials.size() % 16 == 0) echo(20);
  }
  echo(1000);
  // Destroyed only now, since a late Retry is still looked up by connection id.
  for (auto& c : dials) c->destroy();
  co_return echoed;
}

}  // namespace

Task<size_t> echo_retries(Endpoint from, EndpointAddr to, std::vector<int> fds, size_t n) {
  auto ep = detail::TestAccess::impl(from)->shared_from_this();
  co_return co_await runtime::run_on(ep->strand, echo_retries_on_strand(ep, std::move(to), std::move(fds), n));
}

Task<std::vector<std::vector<uint8_t>>> first_packets(Endpoint from, EndpointAddr to, size_t n) {
  auto ep = detail::TestAccess::impl(from)->shared_from_this();
  co_return co_await runtime::run_on(ep->strand, first_packets_on_strand(ep, std::move(to), n));
}

}  // namespace kiv::quic
