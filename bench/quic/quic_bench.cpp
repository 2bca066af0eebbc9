// Loopback throughput of QUIC against TCP (100 MiB, 64 KiB writes) and the handshake time. Three QUIC pairs:
// one with the path's default datagram size (64 KiB on loopback), one held to 1,452-byte datagrams, what
// a real path carries, and one whose sender keeps the loopback default while its receiver takes 1,452-byte
// datagrams alone, as a peer on another stack does (the sender's write rounds then hold small packets). Two TCP baselines: the loopback default, and one held to a 1,400-byte MSS (both
// sockets), the like-for-like baseline of the 1,452-byte QUIC figure. Every kind of transfer first runs once
// uncounted (flow-control windows, socket buffers and caches settle), then 7 rounds each run one stream on
// the three QUIC pairs, 16 streams on the default pair and both TCP connections, QUIC and TCP taking turns so that
// a noisy moment hits all alike. Prints each round, the medians and the medians' ratios; the last line is
// "ratio quic1452/tcp R". Exits 1, saying what failed, when a dial, a transfer or a socket call fails.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/crypto/random.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/task_set.hpp"
#include "median.hpp"
#include "support/loopback_quic.hpp"

using kiv::bench::median;

using namespace std::chrono_literals;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kTotal = 100u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr size_t kStreams = 16;
constexpr int kRounds = 7;
constexpr int kSmallMss = 1400;

using Rate = std::expected<double, std::string>;  // MB/s, or what went wrong

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-quic: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);  // as at the end: the endpoints' tasks are torn down with the process
}

double must(const Rate& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return *r;
}

kiv::quic::BindOptions options(size_t max_payload) {
  auto o = kiv::testing_support::loopback_bind_options(kiv::crypto::random_array<32>(), {"kiv-core/net/0"});
  o.max_udp_payload = max_payload;
  return o;
}

template <class T>
T run(kiv::runtime::Runtime& rt, std::function<Task<T>()> f) {
  auto r = kiv::runtime::block_on<T>(rt, 120s, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) die("a QUIC operation timed out after 120 s");
  return std::move(*r);
}

// The first failure of a transfer's senders and readers, for the report: a detached sender has no one to
// return it to. They run on both workers, hence the lock.
struct Failure {
  std::mutex mu;
  std::string text;
  void set(std::string what) {
    std::lock_guard lock(mu);
    if (text.empty()) text = std::move(what);
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

Task<void> send_bytes(kiv::quic::Stream s, size_t total, std::shared_ptr<Failure> failure) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (size_t sent = 0; sent < total; sent += kChunk) {
    std::span<const uint8_t> part(chunk.data(), std::min(kChunk, total - sent));
    if (auto w = co_await s.write_all(part); !w) {
      failure->set("write: " + w.error().to_string());
      co_return;
    }
  }
  if (auto f = co_await s.finish(); !f) failure->set("finish: " + f.error().to_string());
}

Task<size_t> drain(kiv::quic::Stream in, std::shared_ptr<Failure> failure) {
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n) failure->set("read: " + n.error().to_string());
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

// 100 MiB split over `streams` fresh streams, timed until the receiver has every byte.
Rate quic_run(kiv::runtime::Runtime& rt, kiv::quic::Connection& tx, kiv::quic::Connection& rx, size_t streams) {
  auto failure = std::make_shared<Failure>();
  return run<Rate>(rt, [&]() -> Task<Rate> {
    auto ex = co_await asio::this_coro::executor;
    auto t0 = Clock::now();
    for (size_t i = 0; i < streams; ++i) {
      auto s = co_await tx.open_stream();
      if (!s) co_return std::unexpected("open_stream: " + s.error().to_string());
      kiv::runtime::spawn(ex, send_bytes(*s, kTotal / streams, failure), "bench sender");
    }
    kiv::runtime::TaskSet<size_t> readers(ex, "bench reader");
    for (size_t i = 0; i < streams; ++i) {
      auto in = co_await rx.accept_stream();
      if (!in) co_return std::unexpected("accept_stream: " + in.error().to_string());
      readers.spawn(drain(*in, failure));
    }
    size_t got = 0;
    for (;;) {
      auto n = co_await readers.join_next();
      if (!n) break;
      got += *n;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t want = kTotal / streams * streams;
    if (got != want) {
      const std::string why = failure->get();
      co_return std::unexpected(std::to_string(got) + " of " + std::to_string(want) + " bytes arrived" +
                                (why.empty() ? std::string() : " (" + why + ")"));
    }
    co_return static_cast<double>(got) / secs / 1e6;
  });
}

std::string sys_error(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// An fd closed on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool hold_mss(int fd, int mss) {
  return mss == 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss) == 0;
}

int mss_of(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &v, &len) == 0 ? v : -1;
}

// 100 MiB over one loopback TCP connection, both sockets held to `mss` (0: the kernel's choice).
Rate tcp_run(int mss) {
  Fd ls(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (ls.fd < 0) return std::unexpected(sys_error("socket"));
  if (!hold_mss(ls.fd, mss)) return std::unexpected(sys_error("setsockopt TCP_MAXSEG"));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (::bind(ls.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return std::unexpected(sys_error("bind"));
  if (::listen(ls.fd, 1) != 0) return std::unexpected(sys_error("listen"));
  if (::getsockname(ls.fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
    return std::unexpected(sys_error("getsockname"));
  Fd cs(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (cs.fd < 0) return std::unexpected(sys_error("socket"));
  if (!hold_mss(cs.fd, mss)) return std::unexpected(sys_error("setsockopt TCP_MAXSEG"));
  if (::connect(cs.fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
    return std::unexpected(sys_error("connect"));
  Fd as(::accept4(ls.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (as.fd < 0) return std::unexpected(sys_error("accept"));
  // The kernel may take the option and still pick a larger segment; such a run would not be the baseline.
  if (mss != 0 && (mss_of(cs.fd) > mss || mss_of(as.fd) > mss || mss_of(cs.fd) < 0 || mss_of(as.fd) < 0))
    return std::unexpected("the MSS is " + std::to_string(mss_of(cs.fd)) + "/" + std::to_string(mss_of(as.fd)) +
                           ", not held to " + std::to_string(mss));

  auto t0 = Clock::now();
  std::string send_fail;
  std::thread sender([&send_fail, fd = cs.fd] {
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    for (size_t sent = 0; sent < kTotal;) {
      ssize_t n = ::send(fd, chunk.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) {
        send_fail = sys_error("send");
        break;
      }
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  std::string recv_fail;
  for (;;) {
    ssize_t n = ::recv(as.fd, buf.data(), buf.size(), 0);
    if (n < 0) recv_fail = sys_error("recv");
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  if (got != kTotal) {
    const std::string why = !recv_fail.empty() ? recv_fail : send_fail;
    return std::unexpected(std::to_string(got) + " of " + std::to_string(kTotal) + " bytes arrived" +
                           (why.empty() ? std::string() : " (" + why + ")"));
  }
  return static_cast<double>(kTotal) / secs / 1e6;
}

struct Pair {
  kiv::quic::Endpoint a, b;
  kiv::quic::Connection tx, rx;
};

kiv::quic::Endpoint bind(kiv::runtime::Runtime& rt, size_t max_payload) {
  auto ex = rt.executor();
  auto ep = run<kiv::quic::Result<kiv::quic::Endpoint>>(
      rt, [=]() { return kiv::quic::Endpoint::bind(ex, options(max_payload), {}); });
  if (!ep) die("bind: " + ep.error().to_string());
  return *ep;
}

// The peer at its IPv4 loopback address alone. Given both loopback addresses a dial races two handshakes at
// once: the figure would time two, and the acceptor would queue the losing attempt ahead of later dials.
kiv::quic::EndpointAddr v4_only(const kiv::quic::Endpoint& ep) {
  kiv::quic::EndpointAddr to = ep.addr();
  std::erase_if(to.addrs, [](const kiv::quic::SocketAddr& a) { return !a.address().is_v4(); });
  if (to.addrs.empty()) die("the endpoint has no IPv4 loopback address");
  return to;
}

// Two endpoints and a connection between them; `dials` handshakes first, their times appended to `hs`.
// `rx_payload`: the accepting side's datagram size when it differs from the dialer's.
Pair make_pair(kiv::runtime::Runtime& rt, size_t max_payload, int dials, std::vector<double>& hs,
               std::optional<size_t> rx_payload = std::nullopt) {
  using Conns = std::expected<std::pair<kiv::quic::Connection, kiv::quic::Connection>, std::string>;
  Pair p;
  p.a = bind(rt, max_payload);
  p.b = bind(rt, rx_payload.value_or(max_payload));
  const kiv::quic::EndpointAddr to = v4_only(p.b);
  for (int i = 0; i < dials; ++i) {
    auto conns = run<Conns>(rt, [&]() -> Task<Conns> {
      auto t0 = Clock::now();
      auto c = co_await p.a.connect(to, "kiv-core/net/0");
      hs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!c) co_return std::unexpected("connect: " + c.error().to_string());
      auto inc = co_await p.b.accept();
      if (!inc) co_return std::unexpected(std::string("accept: the endpoint closed"));
      auto in = co_await inc->accept();
      if (!in) co_return std::unexpected("accept: " + in.error().to_string());
      co_return std::pair{*c, *in};
    });
    if (!conns) die("dial " + std::to_string(i + 1) + " of " + std::to_string(dials) + ": " + conns.error());
    p.tx = conns->first;
    p.rx = conns->second;
  }
  return p;
}

}  // namespace

int main() {
  auto rt = kiv::runtime::Runtime::start(2, "kiv-broker-net");
  if (!rt) die("runtime: " + rt.error().message);
  std::vector<double> hs, hs_small;
  // The first dials of a process run on cold caches and clocks: they are reported apart from the settled ones.
  constexpr size_t kColdDials = 20, kDials = 100;
  Pair wide = make_pair(**rt, 0, kColdDials + kDials, hs);
  const std::vector<double> hs_cold(hs.begin(), hs.begin() + kColdDials), hs_warm(hs.begin() + kColdDials, hs.end());
  Pair small = make_pair(**rt, 1452, 1, hs_small);
  Pair to_small = make_pair(**rt, 0, 1, hs_small, 1452);

  // Warm-up, not counted: the flow-control windows grow to their working size on the first transfers, and
  // the first TCP connection of a process pays for the socket buffers' first growth.
  must(quic_run(**rt, wide.tx, wide.rx, 1), "warm-up quic");
  must(tcp_run(0), "warm-up tcp");
  must(quic_run(**rt, small.tx, small.rx, 1), "warm-up quic1452");
  must(quic_run(**rt, to_small.tx, to_small.rx, 1), "warm-up quic to a 1452 peer");
  must(tcp_run(kSmallMss), "warm-up tcp1400");
  must(quic_run(**rt, wide.tx, wide.rx, kStreams), "warm-up quic 16 streams");

  std::vector<double> quic, quic1452, quic_to1452, quic16, tcp, tcp1400;
  for (int i = 0; i < kRounds; ++i) {
    const std::string round = "round " + std::to_string(i + 1) + " ";
    quic.push_back(must(quic_run(**rt, wide.tx, wide.rx, 1), (round + "quic").c_str()));
    tcp.push_back(must(tcp_run(0), (round + "tcp").c_str()));
    quic1452.push_back(must(quic_run(**rt, small.tx, small.rx, 1), (round + "quic1452").c_str()));
    tcp1400.push_back(must(tcp_run(kSmallMss), (round + "tcp1400").c_str()));
    quic_to1452.push_back(must(quic_run(**rt, to_small.tx, to_small.rx, 1), (round + "quic to a 1452 peer").c_str()));
    quic16.push_back(must(quic_run(**rt, wide.tx, wide.rx, kStreams), (round + "quic 16 streams").c_str()));
    std::printf("round %d: quic %.1f MB/s, quic1452 %.1f MB/s, quic to a 1452 peer %.1f MB/s, quic %zu streams "
                "%.1f MB/s, tcp %.1f MB/s, tcp1400 %.1f MB/s\n",
                i + 1, quic.back(), quic1452.back(), quic_to1452.back(), kStreams, quic16.back(), tcp.back(),
                tcp1400.back());
  }
  double q = median(quic), q1452 = median(quic1452), q16 = median(quic16), t = median(tcp), t1400 = median(tcp1400);
  std::printf("handshake median %.2f ms (%zu dials after the first %zu, confirmed)\n", median(hs_warm), kDials,
              kColdDials);
  std::printf("handshake cold median %.2f ms (the first %zu dials)\n", median(hs_cold), kColdDials);
  std::printf("quic median %.1f MB/s\n", q);
  std::printf("quic1452 median %.1f MB/s\n", q1452);
  std::printf("quic to a 1452 peer median %.1f MB/s (the sender at the loopback default)\n", median(quic_to1452));
  std::printf("quic %zu streams median %.1f MB/s\n", kStreams, q16);
  std::printf("tcp median %.1f MB/s\n", t);
  std::printf("tcp1400 median %.1f MB/s (MSS held to %d bytes)\n", t1400, kSmallMss);
  std::printf("ratio streams%zu/1 %.3f\n", kStreams, q16 / q);
  std::printf("ratio quic/tcp %.3f\n", q / t);
  std::printf("ratio quic to a 1452 peer/quic1452 %.3f\n", median(quic_to1452) / q1452);
  std::printf("ratio quic1452/tcp1400 %.3f\n", q1452 / t1400);
  std::printf("ratio quic1452/tcp %.3f\n", q1452 / t);
  std::fflush(stdout);
  std::_Exit(0);  // endpoints and workers are torn down with the process
}
