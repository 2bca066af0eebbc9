// Loopback throughput of QUIC against TCP (100 MiB, 64 KiB writes) and the handshake time. Two QUIC pairs:
// one with the path's default datagram size (64 KiB on loopback) and one held to 1,452-byte datagrams, what
// a real path carries. Three rounds, each running one stream on both pairs, 16 streams on the default pair
// and one TCP connection (after an uncounted warm-up), so that a noisy moment hits all alike. Prints the medians' ratios; the last line
// is "ratio quic1452/tcp R".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/task_set.hpp"

using namespace std::chrono_literals;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTotal = 100u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr size_t kStreams = 16;
constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

kiv::quic::BindOptions options(size_t max_payload) {
  kiv::quic::BindOptions o;
  o.secret_key = kiv::crypto::random_array<32>();
  o.relay = kiv::quic::RelayChoice::disabled();
  o.alpns = {"kiv-core/net/0"};
  o.no_mdns = true;
  o.bind_mode = kiv::quic::BindMode::loopback();
  o.max_udp_payload = max_payload;
  return o;
}

template <class T>
T run(kiv::runtime::Runtime& rt, std::function<Task<T>()> f) {
  auto r = kiv::runtime::block_on<T>(rt, 120s, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) {
    std::fprintf(stderr, "operation timed out\n");
    std::exit(1);
  }
  return std::move(*r);
}

Task<void> send_bytes(kiv::quic::Stream s, size_t total) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    std::span<const uint8_t> part(chunk.data(), std::min(kChunk, total - sent));
    if (!co_await s.write_all(part)) co_return;
  }
  (void)co_await s.finish();
}

Task<size_t> drain(kiv::quic::Stream in) {
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

// MB/s of 100 MiB split over `streams` fresh streams, timed until the receiver has every byte.
double quic_run(kiv::runtime::Runtime& rt, kiv::quic::Connection& tx, kiv::quic::Connection& rx, size_t streams) {
  return run<double>(rt, [&]() -> Task<double> {
    auto ex = co_await asio::this_coro::executor;
    auto t0 = Clock::now();
    for (size_t i = 0; i < streams; ++i) {
      auto s = co_await tx.open_stream();
      if (!s) co_return 0.0;
      kiv::runtime::spawn(ex, send_bytes(*s, kTotal / streams), "bench sender");
    }
    kiv::runtime::TaskSet<size_t> readers(ex, "bench reader");
    for (size_t i = 0; i < streams; ++i) {
      auto in = co_await rx.accept_stream();
      if (!in) co_return 0.0;
      readers.spawn(drain(*in));
    }
    size_t got = 0;
    for (;;) {
      auto n = co_await readers.join_next();
      if (!n) break;
      got += *n;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return got == kTotal / streams * streams ? static_cast<double>(got) / secs / 1e6 : 0.0;
  });
}

double tcp_run() {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ::listen(ls, 1);
  socklen_t len = sizeof sin;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &len);
  int cs = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(cs, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  int as = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ls);
  auto t0 = Clock::now();
  std::thread sender([cs] {
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(cs, chunk.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(cs, SHUT_WR);
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(as, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  ::close(cs);
  ::close(as);
  return got == kTotal ? kTotal / secs / 1e6 : 0.0;
}

struct Pair {
  kiv::quic::Endpoint a, b;
  kiv::quic::Connection tx, rx;
};

// Two endpoints and a connection between them; `dials` handshakes first, their times appended to `hs`.
Pair make_pair(kiv::runtime::Runtime& rt, size_t max_payload, int dials, std::vector<double>& hs) {
  auto ex = rt.executor();
  Pair p;
  p.a = *run<kiv::quic::Result<kiv::quic::Endpoint>>(
      rt, [=]() { return kiv::quic::Endpoint::bind(ex, options(max_payload), {}); });
  p.b = *run<kiv::quic::Result<kiv::quic::Endpoint>>(
      rt, [=]() { return kiv::quic::Endpoint::bind(ex, options(max_payload), {}); });
  for (int i = 0; i < dials; ++i) {
    auto conns = run<std::pair<kiv::quic::Connection, kiv::quic::Connection>>(
        rt, [&]() -> Task<std::pair<kiv::quic::Connection, kiv::quic::Connection>> {
          auto t0 = Clock::now();
          auto c = co_await p.a.connect(p.b.addr(), "kiv-core/net/0");
          hs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          auto inc = co_await p.b.accept();
          if (!c || !inc) co_return std::pair<kiv::quic::Connection, kiv::quic::Connection>{};
          co_return std::pair{*c, *co_await inc->accept()};
        });
    p.tx = conns.first;
    p.rx = conns.second;
  }
  if (!p.tx || !p.rx) {
    std::fprintf(stderr, "handshake failed\n");
    std::exit(1);
  }
  return p;
}

}  // namespace

int main() {
  auto rt = *kiv::runtime::Runtime::start(2, "kiv-broker-net");
  std::vector<double> hs, hs_small;
  // The first dials of a process run on cold caches and clocks: they are reported apart from the settled ones.
  constexpr size_t kColdDials = 20, kDials = 100;
  Pair wide = make_pair(*rt, 0, kColdDials + kDials, hs);
  const std::vector<double> hs_cold(hs.begin(), hs.begin() + kColdDials), hs_warm(hs.begin() + kColdDials, hs.end());
  Pair small = make_pair(*rt, 1452, 1, hs_small);

  // Warm-up, not counted: the flow-control windows grow to their working size on the first transfers.
  quic_run(*rt, wide.tx, wide.rx, 1);
  quic_run(*rt, wide.tx, wide.rx, kStreams);
  quic_run(*rt, small.tx, small.rx, 1);

  std::vector<double> quic, quic1452, quic16, tcp;
  for (int i = 0; i < kRounds; ++i) {
    quic.push_back(quic_run(*rt, wide.tx, wide.rx, 1));
    tcp.push_back(tcp_run());
    quic1452.push_back(quic_run(*rt, small.tx, small.rx, 1));
    quic16.push_back(quic_run(*rt, wide.tx, wide.rx, kStreams));
    std::printf("round %d: quic %.1f MB/s, quic1452 %.1f MB/s, quic %zu streams %.1f MB/s, tcp %.1f MB/s\n", i + 1,
                quic.back(), quic1452.back(), kStreams, quic16.back(), tcp.back());
  }
  double q = median(quic), q1452 = median(quic1452), q16 = median(quic16), t = median(tcp);
  std::printf("handshake median %.2f ms (%zu dials after the first %zu, confirmed)\n", median(hs_warm), kDials, kColdDials);
  std::printf("handshake cold median %.2f ms (the first %zu dials)\n", median(hs_cold), kColdDials);
  std::printf("quic median %.1f MB/s\n", q);
  std::printf("quic1452 median %.1f MB/s\n", q1452);
  std::printf("quic %zu streams median %.1f MB/s\n", kStreams, q16);
  std::printf("tcp median %.1f MB/s\n", t);
  std::printf("ratio streams%zu/1 %.3f\n", kStreams, q > 0 ? q16 / q : 0.0);
  std::printf("ratio quic/tcp %.3f\n", t > 0 ? q / t : 0.0);
  std::printf("ratio quic1452/tcp %.3f\n", t > 0 ? q1452 / t : 0.0);
  std::fflush(stdout);
  std::_Exit(0);  // endpoints and workers are torn down with the process
}
