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

}  // namespace kiv::net
