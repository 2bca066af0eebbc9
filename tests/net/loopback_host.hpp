// A network host of the tests' own on loopback, and the address it tells its peers.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "kiv/net/net_host.hpp"
#include "kiv/quic/quic.hpp"
#include "support/loopback_quic.hpp"

namespace kiv::net {

// Null, with the test failed, when the host does not start.
inline NetHostPtr start_host(NetHostConfig config = {}) {
  auto host = start_net_host(std::move(config));
  EXPECT_TRUE(host) << host.error().message;
  return host ? *host : nullptr;
}

inline quic::EndpointAddr addr_of(const NetHostPtr& host) {
  auto addr = quic::endpoint_addr_from_json(host->own_addr());
  EXPECT_TRUE(addr);
  return *addr;
}

// The host's IPv4 addresses alone (see v4_only).
inline quic::EndpointAddr v4_addr_of(const NetHostPtr& host) {
  auto addr = testing_support::v4_only(addr_of(host));
  EXPECT_FALSE(addr.addrs.empty());
  return addr;
}

}  // namespace kiv::net
