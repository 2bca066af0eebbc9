// Loopback throughput of one QUIC stream against one TCP connection (100 MiB, 64 KiB writes, three runs
// each), plus the handshake time. The last line is "ratio quic/tcp R" (medians of MB/s).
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

using namespace std::chrono_literals;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTotal = 100u << 20;
constexpr size_t kChunk = 64u << 10;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

kiv::quic::BindOptions options() {
  kiv::quic::BindOptions o;
  o.secret_key = kiv::crypto::random_array<32>();
  o.relay = kiv::quic::RelayChoice::disabled();
  o.alpns = {"kiv-core/net/0"};
  o.no_mdns = true;
  o.bind_mode = kiv::quic::BindMode::loopback();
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

// MB/s of one 100 MiB transfer over a fresh stream, timed until the receiver has every byte.
double quic_run(kiv::runtime::Runtime& rt, kiv::quic::Connection& tx, kiv::quic::Connection& rx) {
  return run<double>(rt, [&]() -> Task<double> {
    auto s = co_await tx.open_stream();
    if (!s) co_return 0.0;
    auto t0 = Clock::now();
    kiv::runtime::spawn(co_await asio::this_coro::executor, [](kiv::quic::Stream s) -> Task<void> {
      std::vector<uint8_t> chunk(kChunk, 0x5a);
      for (size_t sent = 0; sent < kTotal; sent += kChunk) {
        if (!co_await s.write_all(chunk)) co_return;
      }
      (void)co_await s.finish();
    }(*s), "bench sender");
    auto in = co_await rx.accept_stream();
    if (!in) co_return 0.0;
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    for (;;) {
      auto n = co_await in->read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    co_return got == kTotal ? kTotal / secs / 1e6 : 0.0;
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

}  // namespace

int main() {
  auto rt = *kiv::runtime::Runtime::start(2, "kiv-broker-net");
  auto ex = rt->executor();
  auto a = *run<kiv::quic::Result<kiv::quic::Endpoint>>(*rt, [=]() { return kiv::quic::Endpoint::bind(ex, options(), {}); });
  auto b = *run<kiv::quic::Result<kiv::quic::Endpoint>>(*rt, [=]() { return kiv::quic::Endpoint::bind(ex, options(), {}); });

  std::vector<double> hs;
  kiv::quic::Connection tx, rx;
  for (int i = 0; i < 20; ++i) {
    auto pair = run<std::pair<kiv::quic::Connection, kiv::quic::Connection>>(
        *rt, [&]() -> Task<std::pair<kiv::quic::Connection, kiv::quic::Connection>> {
          auto t0 = Clock::now();
          auto c = co_await a.connect(b.addr(), "kiv-core/net/0");
          hs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          auto inc = co_await b.accept();
          if (!c || !inc) co_return std::pair<kiv::quic::Connection, kiv::quic::Connection>{};
          co_return std::pair{*c, *co_await inc->accept()};
        });
    tx = pair.first;
    rx = pair.second;
  }
  if (!tx || !rx) {
    std::fprintf(stderr, "handshake failed\n");
    return 1;
  }
  std::vector<double> quic, tcp;
  for (int i = 0; i < 3; ++i) {
    quic.push_back(quic_run(*rt, tx, rx));
    tcp.push_back(tcp_run());
    std::printf("run %d: quic %.1f MB/s, tcp %.1f MB/s\n", i + 1, quic.back(), tcp.back());
  }
  double q = median(quic), t = median(tcp);
  std::printf("handshake median %.2f ms (20 dials, confirmed)\n", median(hs));
  std::printf("quic median %.1f MB/s\n", q);
  std::printf("tcp median %.1f MB/s\n", t);
  std::printf("ratio quic/tcp %.3f\n", t > 0 ? q / t : 0.0);
  std::fflush(stdout);
  std::_Exit(0);  // endpoints and workers are torn down with the process
}
