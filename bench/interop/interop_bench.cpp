// Our QUIC against quinn (kiv-quinn-peer) on loopback, at the default datagram sizes: kiv -> kiv, quinn -> quinn,
// kiv -> quinn and quinn -> kiv, in one run. Each of 5 rounds runs every pair in turn (so a noisy moment hits
// all alike): one 256 MiB stream of zeros to a discarding sink, timed from the open to the sink's byte count,
// and 200 sequential dials, each timed until the dialer's handshake is done (the pair's median that round).
// A quinn dialer is a process that times itself (its dials on tokio's current-thread runtime, its quickest);
// our dialer runs here; the quinn server runs two worker threads and prints nothing per connection. Prints each round, the medians over
// the rounds, and the two ratios: throughput kiv->quinn / quinn->quinn and handshake kiv->kiv / quinn->quinn.
// Exits 1, saying what failed, when a dial, a transfer or the peer fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "interop/quinn_peer.hpp"
#include "kiv/crypto/random.hpp"
#include "median.hpp"
#include "support/loopback_quic.hpp"

using namespace std::chrono_literals;
using kiv::bench::median;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;
namespace interop = kiv::interop;
namespace quic = kiv::quic;

namespace {

constexpr uint64_t kBytes = 256ull << 20;
constexpr int kDials = 200;
constexpr int kRounds = 5;
constexpr const char* kAlpn = "kiv-core/net/0";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-interop: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

template <class T>
T run(kiv::runtime::Runtime& rt, std::function<Task<T>()> f) {
  auto r = kiv::runtime::block_on<T>(rt, 300s, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) die("an operation timed out after 300 s");
  return std::move(*r);
}

quic::Endpoint bind(kiv::runtime::Runtime& rt) {
  auto o = kiv::testing_support::loopback_bind_options(kiv::crypto::random_array<32>(), {kAlpn});
  auto ex = rt.executor();
  auto ep = run<quic::Result<quic::Endpoint>>(rt, [=]() { return quic::Endpoint::bind(ex, o, {}); });
  if (!ep) die("bind: " + ep.error().message);
  return *ep;
}

quic::EndpointAddr v4(const quic::Endpoint& ep) { return kiv::testing_support::v4_only(ep.addr()); }

// MB/s of one stream from our endpoint to `to`'s discarding sink.
double kiv_send(kiv::runtime::Runtime& rt, quic::Endpoint& from, const quic::EndpointAddr& to) {
  auto c = run<quic::Result<quic::Connection>>(rt, [&]() { return from.connect(to, kAlpn); });
  if (!c) die("dial: " + c.error().message);
  quic::Connection conn = *c;
  auto secs = run<double>(rt, [conn]() mutable -> Task<double> {
    std::vector<uint8_t> zeros(64 << 10, 0);
    auto t0 = Clock::now();
    auto s = co_await conn.open_stream();
    if (!s) die("open: " + s.error().message);
    uint8_t op = 'D';
    if (!co_await s->write_all({&op, 1})) die("write");
    for (uint64_t sent = 0; sent < kBytes; sent += zeros.size()) {
      if (auto w = co_await s->write_all(zeros); !w) die("write: " + w.error().message);
    }
    if (auto f = co_await s->finish(); !f) die("finish: " + f.error().message);
    auto answer = co_await s->read_to_end(64);
    if (!answer || answer->size() != 8 || interop::get_u64(answer->data()) != kBytes) die("the sink's count");
    co_return std::chrono::duration<double>(Clock::now() - t0).count();
  });
  conn.close(0, "");
  return kBytes / secs / 1e6;
}

// The median ms of kDials sequential dials from our endpoint.
double kiv_handshakes(kiv::runtime::Runtime& rt, quic::Endpoint& from, const quic::EndpointAddr& to) {
  std::vector<double> ms;
  for (int i = 0; i < kDials; ++i) {
    auto t0 = Clock::now();
    auto c = run<quic::Result<quic::Connection>>(rt, [&]() { return from.connect(to, kAlpn); });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!c) die("dial: " + c.error().message);
    c->close(0, "");
  }
  return median(ms);
}

// What a quinn client process prints after `key`, as a number.
double quinn_client(const quic::EndpointAddr& to, std::vector<std::string> action, std::string_view key) {
  auto r = interop::run_quinn_client(kiv::crypto::random_array<32>(), to, std::move(action), 300s);
  auto at = r.out.find(key);
  if (r.status != 0 || at == std::string::npos) die("quinn client: " + r.out);
  return std::strtod(r.out.c_str() + at + key.size(), nullptr);
}

struct Pair {
  const char* name;
  std::function<double()> send, dial;
  std::vector<double> rates, handshakes;
};

}  // namespace

int main() {
  auto rt = kiv::runtime::Runtime::start(2, "kiv-broker-net");
  if (!rt) die("runtime: " + rt.error().message);
  auto& r = **rt;
  auto log = std::make_shared<interop::ServeLog>();
  quic::Endpoint server = bind(r), client = bind(r);
  kiv::runtime::spawn(r.executor(), interop::serve(server, log), "bench serve");
  interop::QuinnServer quinn;
  if (!quinn.start(kiv::crypto::random_array<32>(), {"--quiet"})) die("quinn server: " + quinn.process.text());
  const quic::EndpointAddr kiv_addr = v4(server), quinn_addr = quinn.addr;
  const std::string bytes = std::to_string(kBytes), dials = std::to_string(kDials);

  std::vector<Pair> pairs = {
      {"kiv->kiv", [&] { return kiv_send(r, client, kiv_addr); }, [&] { return kiv_handshakes(r, client, kiv_addr); }},
      {"quinn->quinn", [&] { return quinn_client(quinn_addr, {"bench-send", bytes}, "MB_PER_S "); },
       [&] { return quinn_client(quinn_addr, {"--threads", "1", "bench-handshake", dials}, "HANDSHAKE_MEDIAN_MS "); }},
      {"kiv->quinn", [&] { return kiv_send(r, client, quinn_addr); },
       [&] { return kiv_handshakes(r, client, quinn_addr); }},
      {"quinn->kiv", [&] { return quinn_client(kiv_addr, {"bench-send", bytes}, "MB_PER_S "); },
       [&] { return quinn_client(kiv_addr, {"--threads", "1", "bench-handshake", dials}, "HANDSHAKE_MEDIAN_MS "); }},
  };
  // Not counted: the first transfer of each pair grows its windows and buffers.
  for (auto& p : pairs) p.send();
  for (int i = 0; i < kRounds; ++i) {
    std::printf("round %d:", i + 1);
    for (auto& p : pairs) {
      p.rates.push_back(p.send());
      p.handshakes.push_back(p.dial());
      std::printf(" %s %.1f MB/s %.2f ms;", p.name, p.rates.back(), p.handshakes.back());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (auto& p : pairs) {
    std::printf("%s median %.1f MB/s, handshake median %.2f ms\n", p.name, median(p.rates), median(p.handshakes));
  }
  std::printf("ratio throughput kiv->quinn/quinn->quinn %.3f\n", median(pairs[2].rates) / median(pairs[1].rates));
  std::printf("ratio handshake kiv->kiv/quinn->quinn %.3f\n", median(pairs[0].handshakes) / median(pairs[1].handshakes));
  std::fflush(stdout);
  std::_Exit(0);  // the endpoints' tasks and the peer process end with the process
}
