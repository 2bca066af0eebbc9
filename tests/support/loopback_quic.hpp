// Loopback QUIC for tests outside the QUIC suite: endpoints without relay or local discovery, bound under a
// key of the caller's choice (so a test can match an endpoint to a node key), and both ends of one connection.
#pragma once

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/json/value.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::testing_support {

inline quic::BindOptions loopback_bind_options(const quic::Seed& secret, std::vector<std::string> alpns) {
  quic::BindOptions o;
  o.secret_key = secret;
  o.relay = quic::RelayChoice::disabled();
  o.alpns = std::move(alpns);
  o.no_mdns = true;
  o.bind_mode = quic::BindMode::loopback();
  return o;
}

// `addr` with its IPv4 addresses alone. A dial at every address races them, and the loser's handshake can
// finish on the peer, which then counts and registers it until the loser's close arrives; load decides
// whether it does, so a test of what one dial makes the peer hold dials one address.
inline quic::EndpointAddr v4_only(quic::EndpointAddr addr) {
  std::erase_if(addr.addrs, [](const quic::SocketAddr& a) { return !a.address().is_v4(); });
  return addr;
}
// The same with its IPv6 addresses alone.
inline quic::EndpointAddr v6_only(quic::EndpointAddr addr) {
  std::erase_if(addr.addrs, [](const quic::SocketAddr& a) { return a.address().is_v4(); });
  return addr;
}

// Where a node listening on loopback is reached: its address (as JSON) with the loopback addresses alone, so
// that a test's traffic stays on this host; the reader's message when the JSON is no address.
inline std::expected<quic::EndpointAddr, std::string> loopback_target(const json::Value& node_addr) {
  auto target = quic::endpoint_addr_from_json(node_addr);
  if (!target) return target;
  std::erase_if(target->addrs, [](const quic::SocketAddr& a) { return !a.address().is_loopback(); });
  return target;
}

// Dials `to` from `from` and takes the connection on `to`: {dialer's end, acceptor's end}, or none.
inline runtime::Task<std::optional<std::pair<quic::Connection, quic::Connection>>> connect_loopback(
    quic::Endpoint from, quic::Endpoint to, std::string alpn) {
  auto dialed = co_await from.connect(to.addr(), alpn);
  if (!dialed) co_return std::nullopt;
  auto incoming = co_await to.accept();
  if (!incoming) co_return std::nullopt;
  auto accepted = co_await incoming->accept();
  if (!accepted) co_return std::nullopt;
  co_return std::pair{*dialed, *accepted};
}

}  // namespace kiv::testing_support
