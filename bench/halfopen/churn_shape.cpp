// The churn shape: a node (this process) with an ordinary peer at 127.0.0.1 uploading on one stream, and a
// churner at 127.0.0.50 dialing it with a fresh key (and a fresh port) each time, one 64-byte stream and a
// close, as fast as it can (64 dials at once on 4 threads). The peer and the churner are child processes, so this process's
// CPU is the node's alone (getrusage). Rounds of a quiet window then a churn window; each round prints the upload's MB/s
// in both, their ratio, the churner's handshakes the node accepted a second, and the node's CPU (cores).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "churn_shape.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/bind.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/time.hpp"
#include "median.hpp"
#include "support/loopback_quic.hpp"

using namespace std::chrono_literals;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;

namespace kiv::bench {
namespace {

constexpr const char* kAlpn = "kiv-core/net/0";
constexpr int kChurnDials = 64;
constexpr auto kWindow = 4s;
constexpr int kRounds = 5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv-bench-halfopen churn: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

quic::Endpoint bind_at(runtime::Runtime& rt, const std::string& v4) {
  auto o = testing_support::loopback_bind_options(crypto::random_array<32>(), {kAlpn});
  auto ex = rt.executor();
  auto ep = block_on<quic::Result<quic::Endpoint>>(rt, 30s, [=](runtime::Abandon) {
    return quic::testing::bind_with_seams(ex, o, {}, {.loopback_v4 = v4});
  });
  if (!ep || !*ep) die("bind at " + v4);
  return **ep;
}

// The node's address as the children read it from their pipe: "<id hex> <port>".
quic::EndpointAddr read_target(int fd) {
  char buf[128] = {};
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (buf[got - 1] == '\n') break;
  }
  std::string text(buf, got);
  auto space = text.find(' ');
  auto id = quic::EndpointId::from_hex(text.substr(0, space));
  if (space == std::string::npos || !id) die("no node address on the pipe");
  uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(space + 1)));
  return {*id, {quic::SocketAddr(asio::ip::make_address("127.0.0.1"), port)}};
}

Task<void> upload(quic::Endpoint ep, quic::EndpointAddr to) {
  auto conn = co_await ep.connect(to, kAlpn);
  if (!conn) die("the peer's dial: " + conn.error().message);
  auto s = co_await conn->open_stream();
  if (!s) die("the peer's stream: " + s.error().message);
  std::vector<uint8_t> chunk(64 * 1024, 0x5a);
  for (;;) {
    auto w = co_await s->write_all(chunk);
    if (!w) die("the peer's upload: " + w.error().message);
  }
}

// Set by the node between windows (shared with the children): whether the churner dials.
std::atomic<int>* churning = nullptr;

Task<void> churn_one(runtime::Executor ex, quic::EndpointAddr to) {
  const std::vector<uint8_t> bytes(64, 0x42);
  for (;;) {
    if (!churning->load()) {
      co_await runtime::sleep_for(5ms);
      continue;
    }
    // A fresh key, and a fresh port.
    auto o = testing_support::loopback_bind_options(crypto::random_array<32>(), {kAlpn});
    // Made before the co_await: GCC 12 mishandles a braced argument inside one.
    quic::testing::BindSeams at_churner;
    at_churner.loopback_v4 = "127.0.0.50";
    auto bind = quic::testing::bind_with_seams(ex, o, {}, std::move(at_churner));
    auto bound = co_await std::move(bind);
    if (!bound) die("the churner's bind: " + bound.error().message);
    quic::Endpoint ep = *bound;
    auto conn = co_await ep.connect(to, kAlpn);
    if (conn) {
      if (auto s = co_await conn->open_stream()) {
        co_await s->write_all(bytes);
        co_await s->finish();
      }
      conn->close(0, "");
    }
    ep.close();
  }
}

// A child: `role` runs on a runtime of its own once the node's address arrives, until the parent kills it.
pid_t start_child(int& write_end, size_t threads, void (*role)(runtime::Runtime&, quic::EndpointAddr)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const pid_t node = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // Ends with the node, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != node) std::_Exit(1);
    ::close(fds[1]);
    auto to = read_target(fds[0]);
    auto rt = runtime::Runtime::start(threads, "kiv-bench-peer");
    if (!rt) die("child runtime");
    role(**rt, to);
    for (;;) ::pause();
  }
  ::close(fds[0]);
  write_end = fds[1];
  return pid;
}

void uploader(runtime::Runtime& rt, quic::EndpointAddr to) {
  auto ep = bind_at(rt, "127.0.0.1");
  runtime::spawn(rt.executor(), upload(ep, to), "upload");
}

void churner(runtime::Runtime& rt, quic::EndpointAddr to) {
  for (int i = 0; i < kChurnDials; ++i) runtime::spawn(rt.executor(), churn_one(rt.executor(), to), "churn");
}

struct Counts {
  std::atomic<uint64_t> uploaded{0};
  std::atomic<uint64_t> churn_accepted{0};
};

Task<void> drain(quic::Connection conn, bool churn, Counts* counts) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    for (;;) {
      auto n = co_await s->read(buf);
      if (!n || *n == 0) break;
      if (!churn) counts->uploaded += *n;
    }
    if (churn) co_return;
  }
}

Task<void> accept_loop(quic::Endpoint node, runtime::Executor ex, Counts* counts) {
  for (;;) {
    auto all = co_await node.accept_all();
    if (all.empty()) co_return;
    for (auto& inc : all) {
      const bool churn = inc.remote_address().address().to_string() == "127.0.0.50";
      auto conn = co_await inc.accept();
      if (!conn) continue;
      if (churn) ++counts->churn_accepted;
      runtime::spawn(ex, drain(*conn, churn, counts), "drain");
    }
  }
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Window {
  double mbps, handshakes_per_s, cores;
};

Window measure(Counts& counts) {
  const uint64_t bytes0 = counts.uploaded, hs0 = counts.churn_accepted;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(counts.uploaded - bytes0) / secs / 1e6,
          static_cast<double>(counts.churn_accepted - hs0) / secs, (cpu_seconds() - cpu0) / secs};
}

}  // namespace

void churn_main() {
  int to_uploader = -1, to_churner = -1;
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) die("mmap");
  churning = new (shared) std::atomic<int>(0);
  // Both children before any thread of ours exists.
  pid_t up = start_child(to_uploader, 2, uploader);
  pid_t ch = start_child(to_churner, 4, churner);
  auto rt = runtime::Runtime::start(2, "kiv-broker-net");
  if (!rt) die("runtime");
  quic::Endpoint node = bind_at(**rt, "127.0.0.1");
  Counts counts;
  runtime::spawn((*rt)->executor(), accept_loop(node, (*rt)->executor(), &counts), "accept");
  const std::string target = node.id().to_hex() + " " + std::to_string(node.addr().addrs.front().port()) + "\n";
  auto send_target = [&](int fd) {
    if (::write(fd, target.data(), target.size()) != static_cast<ssize_t>(target.size())) die("pipe write");
  };
  send_target(to_uploader);
  for (auto until = Clock::now() + 30s; counts.uploaded == 0;) {
    if (Clock::now() > until) die("the peer's upload never arrived");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);
  send_target(to_churner);
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    Window quiet = measure(counts);
    churning->store(1);
    std::this_thread::sleep_for(2s);  // past the churner's start, and its burst
    Window churn = measure(counts);
    churning->store(0);
    std::this_thread::sleep_for(2s);  // dials in flight end
    const double ratio = quiet.mbps > 0 ? churn.mbps / quiet.mbps : 0;
    ratios.push_back(ratio);
    std::printf(
        "churn round %d: quiet %.1f MB/s (node %.2f cores), during churn %.1f MB/s (node %.2f cores), ratio %.3f; "
        "churner handshakes accepted %.1f/s\n",
        round, quiet.mbps, quiet.cores, churn.mbps, churn.cores, ratio, churn.handshakes_per_s);
    std::fflush(stdout);
  }
  std::printf("churn: ratio median %.3f\n", median(ratios));
  std::fflush(stdout);
  ::kill(up, SIGKILL);
  ::kill(ch, SIGKILL);
  ::waitpid(up, nullptr, 0);
  ::waitpid(ch, nullptr, 0);
  std::_Exit(0);
}

}  // namespace kiv::bench
