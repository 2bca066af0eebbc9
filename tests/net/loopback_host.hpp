// A network host of the tests' own on loopback, and the address it tells its peers.
#pragma once

#include <gtest/gtest.h>

#include "kiv/net/net_host.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::net {

inline NetHostPtr start_host() {
  auto host = start_net_host(NetHostConfig{});
  EXPECT_TRUE(host) << host.error().message;
  return *host;
}

inline quic::EndpointAddr addr_of(const NetHostPtr& host) {
  auto addr = quic::endpoint_addr_from_json(host->own_addr());
  EXPECT_TRUE(addr);
  return *addr;
}

// The host's IPv4 address alone: a dial at every address races them, and the loser's handshake can finish
// on the peer, which then registers it and publishes its presence until the loser's close arrives. Load
// decides whether it does, so a test of what one dial registers dials one address.
inline quic::EndpointAddr v4_addr_of(const NetHostPtr& host) {
  auto addr = addr_of(host);
  std::erase_if(addr.addrs, [](const quic::SocketAddr& a) { return !a.address().is_v4(); });
  EXPECT_FALSE(addr.addrs.empty());
  return addr;
}

}  // namespace kiv::net
