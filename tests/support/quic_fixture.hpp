// Shared set-up of the QUIC tests, and of the interop, net and mesh suites on QUIC: the tests' runtime fixture and
// loopback endpoints with fresh keys.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/bind.hpp"
#include "kiv/quic/testing/endpoint_probes.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/time.hpp"
#include "support/loopback_quic.hpp"
#include "support/test_runtime.hpp"

namespace kiv::quic::testing {

using namespace std::chrono_literals;
using runtime::Task;

class QuicTest : public testing_support::RuntimeFixture {
 protected:
  static BindOptions options(std::vector<std::string> alpns) {
    return testing_support::loopback_bind_options(crypto::random_array<32>(), std::move(alpns));
  }

  Endpoint bind(std::vector<std::string> alpns = {"kiv-core/net/0", "kiv-core/pair/0"},
                TransportConfig transport = {}) {
    return bind_with(options(std::move(alpns)), transport);
  }

  // With `seams`, what only tests give a bind (kiv/quic/testing/bind.hpp).
  Endpoint bind_with(BindOptions o, TransportConfig transport = {}, BindSeams seams = {}) {
    auto ex = rt_->executor();
    auto ep = run<Result<Endpoint>>([=]() { return bind_with_seams(ex, o, transport, seams); });
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().message);
    return ep ? *ep : Endpoint{};
  }

  // Dials b from a and accepts on b: both ends of one connection.
  std::pair<Connection, Connection> connect_pair(Endpoint& a, Endpoint& b, std::string alpn = "kiv-core/net/0") {
    return connect_pair_at(a, b, b.addr(), std::move(alpn));
  }
  // The same, dialing b at `to` (some of b's addresses).
  std::pair<Connection, Connection> connect_pair_at(Endpoint& a, Endpoint& b, EndpointAddr to,
                                                    std::string alpn = "kiv-core/net/0") {
    auto pair = run<std::pair<Connection, Connection>>([&, to, alpn]() -> Task<std::pair<Connection, Connection>> {
      auto c = co_await a.connect(to, alpn);
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
      auto inc = co_await b.accept();
      EXPECT_TRUE(inc.has_value());
      if (!c || !inc) co_return std::pair<Connection, Connection>{};
      auto s = co_await inc->accept();
      co_return std::pair{*c, *s};
    });
    return pair;
  }

  // The first of the watched connections to close, with its reason, published once it is there.
  struct FirstClose {
    std::mutex mu;
    QuicError why;
    std::atomic<bool> done{false};
  };
  // Watches `conns`, into `first` when given (connections that come later join a watch).
  std::shared_ptr<FirstClose> watch_close(std::vector<Connection> conns, std::shared_ptr<FirstClose> first = {}) {
    if (!first) first = std::make_shared<FirstClose>();
    for (auto& c : conns) {
      runtime::spawn(rt_->executor(), [](Connection c, std::shared_ptr<FirstClose> first) -> Task<void> {
        QuicError why = co_await c.closed();
        std::lock_guard lock(first->mu);
        if (first->done) co_return;
        first->why = std::move(why);
        first->done = true;
      }(c, first), "close watch");
    }
    return first;
  }
};

// What the process holds resident (RSS), in bytes.
inline size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace kiv::quic::testing
