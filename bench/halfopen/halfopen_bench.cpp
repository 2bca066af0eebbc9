// Time to connect while hosts that follow their Retry tokens and never finish a handshake fill the acceptor's
// half-open table: 8 and then 32 such hosts (127.0.0.100 ...), 768 handshakes between them, and a dial from
// 127.0.0.1 once they are done. Each round uses a fresh acceptor whose table the flood filled (checked). Prints
// each round and per host count the median; a dial that failed counts as the time it took to fail. Exits 1
// when a dial failed, a socket could not be set up or the flood did not fill the table.
// Usage: kiv-bench-halfopen [churn] (churn: the shape of churn_shape.cpp instead).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "churn_shape.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/quic/half_open.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/endpoint_probes.hpp"
#include "kiv/runtime/runtime.hpp"
#include "median.hpp"
#include "support/loopback_quic.hpp"

using namespace std::chrono_literals;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFlood = 768;
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-halfopen: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

template <class T>
T run(kiv::runtime::Runtime& rt, std::function<Task<T>()> f) {
  auto r = kiv::runtime::block_on<T>(rt, 120s, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) die("a QUIC operation timed out after 120 s");
  return std::move(*r);
}

kiv::quic::Endpoint bind(kiv::runtime::Runtime& rt) {
  const auto o = kiv::testing_support::loopback_bind_options(kiv::crypto::random_array<32>(), {"kiv-core/net/0"});
  auto ex = rt.executor();
  auto ep = run<kiv::quic::Result<kiv::quic::Endpoint>>(rt, [=] { return kiv::quic::Endpoint::bind(ex, o, {}); });
  if (!ep) die("bind: " + ep.error().message);
  return *ep;
}

// The flooding hosts' sockets, one per loopback address.
std::vector<int> flood_sockets(size_t n) {
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(100 + i));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("flood socket");
    fds.push_back(fd);
  }
  return fds;
}

struct Dial {
  double ms;
  bool ok;
};

Dial round(kiv::runtime::Runtime& rt, kiv::quic::Endpoint& flooder, kiv::quic::Endpoint& dialer, size_t hosts) {
  auto server = bind(rt);
  kiv::quic::EndpointAddr target = server.addr();
  std::erase_if(target.addrs, [](const kiv::quic::SocketAddr& a) { return !a.address().is_v4(); });
  std::vector<int> fds = flood_sockets(hosts);
  run<size_t>(rt, [&] { return kiv::quic::echo_retries(flooder, target, fds, kFlood); });
  if (kiv::quic::half_open_peak(server) != kiv::quic::detail::HalfOpen::kValidatedPerEndpoint) {
    die("the flood held " + std::to_string(kiv::quic::half_open_peak(server)) + " places, not the whole table");
  }
  auto t0 = Clock::now();
  auto conn = run<kiv::quic::Result<kiv::quic::Connection>>(rt, [&] { return dialer.connect(target, "kiv-core/net/0"); });
  Dial d{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), conn.has_value()};
  if (conn) conn->close(0, "");
  server.close();
  for (int fd : fds) ::close(fd);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "churn") kiv::bench::churn_main();
  auto rt = kiv::runtime::Runtime::start(2, "kiv-broker-net");
  if (!rt) die("runtime: " + rt.error().message);
  auto flooder = bind(**rt);
  auto dialer = bind(**rt);
  bool failed_any = false;
  for (size_t hosts : {size_t{8}, size_t{32}}) {
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < kRounds; ++i) {
      Dial d = round(**rt, flooder, dialer, hosts);
      ms.push_back(d.ms);
      failed += d.ok ? 0 : 1;
      std::printf("%zu hosts, round %d: %s after %.1f ms\n", hosts, i + 1, d.ok ? "connected" : "FAILED", d.ms);
    }
    std::printf("%zu hosts: time to connect median %.1f ms, %d of %d dials failed\n", hosts,
                kiv::bench::median(ms), failed, kRounds);
    failed_any = failed_any || failed > 0;
  }
  std::fflush(stdout);
  std::_Exit(failed_any ? 1 : 0);
}
