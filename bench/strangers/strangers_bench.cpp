// What connections and datagrams cost a node, on real nodes: kiv-test-node processes on loopback driven through
// their brokers, and a stranger that is this process on the QUIC API, bound at 127.0.0.9. Each shape runs on
// fresh nodes and prints one line:
//   dials-520   node A dials B 520 times through its broker and keeps every connection it gets; then A dials B
//               again, a fresh node C dials A and A dials C: what each answers;
//   gap-rounds  5 rounds of 250 connections from the stranger (a key each), each with 4 streams that hold a gap
//               (their first byte never arrives, 3,000 bytes beyond it do; never finished), then closed by the
//               stranger: B's VmRSS at the start, with each round up, and once B holds no connection again;
//   gap-live    500 such connections left up: B's VmRSS growth a connection, against the README's 150 KiB;
//   junk        the stranger holds 500 connections to B from one socket and sends 2,000 datagrams a second of
//               40 bytes with unknown connection ids from that socket: B's CPU (utime + stime) over 2 s, with the
//               junk from there, from a socket of no connection's (127.0.0.10) and without; A's upload to B
//               through its broker, 5 turns of 2 s quiet and 2 s with the junk, with the junk over quiet.
//   streams     one key of the stranger's (one endpoint) holds 500 connections to B and opens 100 streams on
//               each, 1 byte on every one, left open: B's VmRSS growth with them up, how many of the stranger's
//               streams B lists open (against the bound of 8,192 B counts), with how many refused; then the
//               stranger closes them all, and B's VmRSS once it holds no connection, against the finished streams
//               B keeps for replay (5,000), a kept stream's cost.
//   host-keys   four keys of one host (the stranger's endpoints, over 127.0.0.1 and ::1 alike) hold every place
//               of B's, half over each family; then a fifth key of the host dials B 10 times: how many dials B
//               keeps (up, and not closed within a second), and the slowest.
// A gap is made on the stranger's side (kiv/quic/testing/gap_sender.hpp): its datagrams carrying a stream's first
// byte are dropped, those of the bytes beyond pass, and then its every later one (the first byte's retransmission
// too) until the stranger closes the connection; B's listing says how many gaps held.
// The figures are the bounds' measure: a shape prints them whatever they are. Exits 1, saying what failed, only
// when the harness fails (a node does not start, the stranger cannot bind, a request of the set-up fails).
// Usage: kiv-bench-strangers [SHAPE...] [--node PATH] (all shapes when none is named; PATH: the kiv-test-node
// to run, e.g. one built from another tree).
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/crypto/random.hpp"
#include "kiv/ipc/brain_client.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/bind.hpp"
#include "kiv/quic/testing/gap_sender.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/task_set.hpp"
#include "kiv/runtime/time.hpp"
#include "support/loopback_quic.hpp"
#include "support/node_broker.hpp"
#include "support/node_process.hpp"
#include "shapes.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::bench::load_text;
using kiv::bench::Texts;
using kiv::ipc::BrainClient;
using kiv::quic::Connection;
using kiv::quic::Endpoint;
using kiv::quic::EndpointAddr;
using kiv::quic::Stream;
using kiv::quic::testing::GapSender;
using kiv::runtime::Runtime;
using kiv::runtime::Task;
using kiv::testing_support::NodeProcess;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kNetAlpn = "kiv-core/net/0";
constexpr const char* kStrangerAddr = "127.0.0.9";

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "kiv-bench-strangers: %.*s\n", int(what.size()), what.data());
  std::fflush(stdout);
  std::_Exit(1);  // the stranger's tasks and the nodes' pipes end with the process
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return double(std::stoull(line.substr(6))) * 1024 / kMiB;
  return 0;
}

// The process's CPU time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

uint64_t next_op() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// ---- the nodes and their brokers ----

class Nodes {
 public:
  Nodes(const fs::path& program, std::initializer_list<const char*> names) : program_(program) {
    ::setenv("XDG_RUNTIME_DIR", tmp_.private_subdir("run").c_str(), 1);
    for (const char* name : names) start(name);
  }
  ~Nodes() {
    for (auto& [name, node] : nodes_) node->stop();
  }
  NodeProcess& operator[](const std::string& name) { return *nodes_.at(name); }
  NodeProcess& start(const std::string& name) {
    auto node = std::make_unique<NodeProcess>();
    if (!node->start(NodeProcess::Options{program_, dir_ / name, dir_ / "run", name + "-box", false}))
      die(name + ": " + node->error());
    return *(nodes_[name] = std::move(node));
  }

 private:
  fs::path program_;
  kiv::testing_support::TempDir tmp_{"kiv-strangers"};
  const fs::path dir_ = tmp_.path();
  std::map<std::string, std::unique_ptr<NodeProcess>> nodes_;
};

BrainClient client_of(const NodeProcess& node) { return kiv::testing_support::broker_client(node); }

EndpointAddr loopback_of(const NodeProcess& node) {
  auto addr = kiv::testing_support::loopback_target(node.addr());
  if (!addr) die("node address: " + addr.error());
  return *addr;
}
kiv::json::Value target_of(const NodeProcess& node) { return kiv::quic::endpoint_addr_to_json(loopback_of(node)); }
EndpointAddr v4_of(const NodeProcess& node) {
  auto v4 = kiv::testing_support::v4_only(loopback_of(node));
  if (v4.addrs.empty()) die("a node has no IPv4 loopback address");
  return v4;
}

size_t conn_count(const NodeProcess& node) {
  auto client = client_of(node);
  auto status = client.net_status();
  if (!status) die("net-status: " + status.error().message);
  return status->conn_count;
}

// Waits (at most `limit`) until `node` holds at most `n` connections; how many it holds then.
size_t wait_conns_at_most(const NodeProcess& node, size_t n, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  size_t held = conn_count(node);
  while (held > n && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    held = conn_count(node);
  }
  return held;
}

// `node`'s VmRSS once it has settled: what the allocator gives back after connections end comes within a
// second or so (at most 5 s).
double settled_rss(const NodeProcess& node) {
  double last = rss_mib(node.pid());
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(500ms);
    const double now = rss_mib(node.pid());
    if (i >= 2 && now >= last - 0.5) return now;
    last = std::min(last, now);
  }
  return last;
}

// "ok" or what a dial of `to` from `from`'s broker answered.
std::string dial_says(const NodeProcess& from, const kiv::json::Value& to) {
  auto client = client_of(from);
  auto dialed = client.net_dial(to, std::nullopt);
  return dialed ? "ok" : dialed.error().message;
}

// ---- the stranger ----

template <class T>
T run(Runtime& rt, std::function<Task<T>()> f, std::chrono::milliseconds limit = 300s) {
  auto r = kiv::runtime::block_on<T>(rt, limit, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) die("an operation of the stranger did not end within its bound");
  return std::move(*r);
}

// At kStrangerAddr alone, or with `both_families` at 127.0.0.1 and ::1.
Endpoint bind_stranger(Runtime& rt, std::shared_ptr<GapSender> sender, bool both_families = false) {
  auto o = kiv::testing_support::loopback_bind_options(kiv::crypto::random_array<32>(), {kNetAlpn});
  o.max_connections = 1 << 16;
  o.max_open_streams = 1 << 20;  // the stranger's own bound never holds back its opens
  auto ex = rt.executor();
  const std::string v4 = both_families ? "" : kStrangerAddr;
  auto ep = run<kiv::quic::Result<Endpoint>>(rt, [=]() {
    return kiv::quic::testing::bind_with_seams(ex, o, {}, {.sender = sender, .loopback_v4 = v4});
  });
  if (!ep) die("the stranger's bind at " + (v4.empty() ? "loopback" : v4) + ": " + ep.error().message);
  return *ep;
}

// What the stranger holds; its endpoints close when it goes.
struct Held {
  std::mutex mu;
  std::vector<Endpoint> endpoints;
  std::vector<std::shared_ptr<GapSender>> senders;
  std::vector<Connection> conns;
  std::vector<Stream> streams;
  Texts failures;
  void close() {
    for (auto& s : senders) s->pass();  // the close itself reaches B
    for (auto& e : endpoints) e.close();
    endpoints.clear();
    conns.clear();
    streams.clear();
  }
  ~Held() { close(); }
};

// Runs `count` copies of `one(i)` on the stranger's runtime, `at_once` at a time.
void run_many(Runtime& rt, size_t count, size_t at_once, std::function<Task<void>(size_t)> one) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  run<int>(rt, [&]() -> Task<int> {
    kiv::runtime::TaskSet<int> set(rt.executor(), "stranger");
    for (size_t i = 0; i < at_once; ++i)
      set.spawn([](std::shared_ptr<std::atomic<size_t>> next, size_t count,
                   std::function<Task<void>(size_t)> one) -> Task<int> {
        for (size_t k; (k = next->fetch_add(1)) < count;) co_await one(k);
        co_return 0;
      }(next, count, one));
    while (co_await set.join_next()) {
    }
    co_return 0;
  });
}

constexpr size_t kGapStreams = 4, kBeyond = 3000;

// One connection of the stranger's with gaps (GapSender), or the same without them.
Task<void> gap_conn(Endpoint ep, std::shared_ptr<GapSender> sender, EndpointAddr to, bool gaps,
                    std::shared_ptr<Held> held) {
  auto c = co_await ep.connect(to, kNetAlpn);
  if (!c) co_return held->failures.add("dial: " + c.error().message);
  auto streams = co_await GapSender::open_with_gaps(*c, sender, kGapStreams, kBeyond, gaps);
  if (!streams) co_return held->failures.add("streams: " + streams.error().message);
  std::lock_guard lock(held->mu);
  held->conns.push_back(*c);
  std::ranges::move(*streams, std::back_inserter(held->streams));
}

// `n` connections with gaps (or without) to `node`, each from an endpoint (and key) of its own.
std::shared_ptr<Held> gap_conns(Runtime& rt, const NodeProcess& node, size_t n, bool gaps = true) {
  auto held = std::make_shared<Held>();
  for (size_t i = 0; i < n; ++i) {
    held->senders.push_back(std::make_shared<GapSender>());
    held->endpoints.push_back(bind_stranger(rt, held->senders.back()));
  }
  const EndpointAddr to = v4_of(node);
  run_many(rt, n, 12, [&](size_t i) { return gap_conn(held->endpoints[i], held->senders[i], to, gaps, held); });
  return held;
}

// Of the streams `node` lists that peers opened and that are still open: how many hold their gap (nothing read
// in order), and how many in all.
std::pair<size_t, size_t> gaps_held(const NodeProcess& node) {
  auto client = client_of(node);
  auto listed = client.net_streams();
  if (!listed) die("net-streams: " + listed.error().message);
  size_t gaps = 0, open = 0;
  for (auto& s : *listed) {
    if (s.initiated_locally || s.finished || s.cut) continue;
    ++open;
    gaps += s.next_seq == 0 ? 1 : 0;
  }
  return {gaps, open};
}

// ---- shapes ----

void shape_dials(const fs::path& program) {
  constexpr size_t kDials = 520, kThreads = 4;
  Nodes nodes(program, {"a", "b"});
  NodeProcess &a = nodes["a"], &b = nodes["b"];
  const auto b_target = target_of(b);
  Texts failed;
  std::atomic<size_t> ok{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      auto client = client_of(a);
      for (size_t i = 0; i < kDials / kThreads; ++i) {
        if (auto d = client.net_dial(b_target, std::nullopt); d) ++ok;
        else failed.add(d.error().message);
      }
    });
  for (auto& t : threads) t.join();
  const double took = seconds_since(t0);
  std::this_thread::sleep_for(500ms);  // connections given up close
  const size_t a_holds = conn_count(a), b_holds = conn_count(b);
  const std::string again = dial_says(a, b_target);
  NodeProcess& c = nodes.start("c");
  const std::string c_to_a = dial_says(c, target_of(a));
  const std::string a_to_c = dial_says(a, target_of(c));
  std::printf("dials-520: A dialed B %zu times in %.1f s: %zu up (failures: %s); A then held %zu connections, B %zu; "
              "A dials B again: %s; fresh C dials A: %s; A dials C: %s; A holds %zu [%s]\n",
              kDials, took, ok.load(), failed.said().c_str(), a_holds, b_holds, again.c_str(), c_to_a.c_str(),
              a_to_c.c_str(), conn_count(a), load_text().c_str());
}

void shape_gap_rounds(Runtime& rt, const fs::path& program) {
  constexpr size_t kRounds = 5, kConns = 250;
  Nodes nodes(program, {"b"});
  NodeProcess& b = nodes["b"];
  std::this_thread::sleep_for(500ms);
  const double start = rss_mib(b.pid());
  std::string rounds;
  Texts failures;
  for (size_t r = 0; r < kRounds; ++r) {
    auto held = gap_conns(rt, b, kConns);
    const size_t up = held->conns.size();
    const auto [gaps, open] = gaps_held(b);
    const double with = rss_mib(b.pid());
    if (held->failures.count) failures.add(held->failures.said());
    held->close();
    const size_t left = wait_conns_at_most(b, 0, 60s);
    const double after = settled_rss(b);
    rounds += fmt::format("{}{} up, {} of {} streams holding gaps: {:.0f} -> {:.0f} MiB{}", r ? "; " : "", up, gaps,
                          open, with, after, left ? fmt::format(" ({} connections left)", left) : "");
  }
  std::printf("gap-rounds: %zu rounds of %zu connections x %zu streams with gaps, closed by the stranger: B's VmRSS "
              "%.0f MiB at the start; with each round up -> once closed: %s (README bound: start + 128 MiB of QUIC "
              "state, and the finished streams kept; failures: %s) [%s]\n",
              kRounds, kConns, kGapStreams, start, rounds.c_str(), failures.said().c_str(), load_text().c_str());
}

// B's VmRSS growth for `n` connections of the stranger's, with gaps or without, and once they are closed.
struct LiveCost {
  size_t up = 0, b_holds = 0, gaps = 0, open = 0;
  double start = 0, with = 0, closed = 0, took = 0;
  std::string failures;
  double each_kib() const { return (with - start) * 1024 / double(std::max<size_t>(1, up)); }
};
LiveCost live_cost(Runtime& rt, const fs::path& program, size_t n, bool gaps) {
  Nodes nodes(program, {"b"});
  NodeProcess& b = nodes["b"];
  std::this_thread::sleep_for(500ms);
  LiveCost cost;
  cost.start = rss_mib(b.pid());
  const auto t0 = Clock::now();
  auto held = gap_conns(rt, b, n, gaps);
  cost.took = seconds_since(t0);
  cost.up = held->conns.size();
  std::tie(cost.gaps, cost.open) = gaps_held(b);
  cost.with = rss_mib(b.pid());
  cost.b_holds = conn_count(b);
  cost.failures = held->failures.said();
  held->close();
  (void)wait_conns_at_most(b, 0, 60s);
  cost.closed = settled_rss(b);
  return cost;
}

void shape_gap_live(Runtime& rt, const fs::path& program) {
  constexpr size_t kConns = 500;
  const LiveCost g = live_cost(rt, program, kConns, true);
  const LiveCost plain = live_cost(rt, program, kConns, false);
  std::printf("gap-live: %zu connections x %zu streams with gaps up in %.1f s (B holds %zu; %zu of %zu open streams "
              "holding gaps; failures: %s): B's VmRSS %.0f -> %.0f MiB, %.0f KiB a connection (README: about 150 "
              "KiB; without gaps %.0f KiB: %.0f -> %.0f MiB); %.0f MiB once closed (without gaps %.0f) [%s]\n",
              g.up, kGapStreams, g.took, g.b_holds, g.gaps, g.open, g.failures.c_str(), g.start, g.with,
              g.each_kib(), plain.each_kib(), plain.start, plain.with, g.closed, plain.closed, load_text().c_str());
}

// A's upload to B through A's broker, 256 KiB a send, for `span`: MB/s.
double upload_rate(BrainClient& client, uint64_t stream, std::chrono::seconds span) {
  const std::vector<uint8_t> piece(256 << 10, 'u');
  size_t sent = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < span) {
    if (auto s = client.net_stream_send(stream, piece, next_op(), false); !s) die("A's send: " + s.error().message);
    sent += piece.size();
  }
  return double(sent) / seconds_since(t0) / 1e6;
}

// The drops counted for the UDP sockets bound at `port` (IPv4), from /proc/net/udp.
unsigned long long udp_drops(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  const std::string local = fmt::format(":{:04X}", port);
  unsigned long long drops = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string sl, addr, last;
    f >> sl >> addr;
    if (!addr.ends_with(local)) continue;
    for (std::string x; f >> x;) last = x;
    drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

void shape_junk(Runtime& rt, const fs::path& program) {
  constexpr size_t kConns = 500, kPerMs = 2;
  constexpr auto kSpan = 2s;
  Nodes nodes(program, {"a", "b"});
  NodeProcess &a = nodes["a"], &b = nodes["b"];
  const EndpointAddr to = v4_of(b);
  auto a_client = client_of(a);
  auto dialed = a_client.net_dial(target_of(b), std::nullopt);
  if (!dialed) die("A's dial: " + dialed.error().message);
  auto opened = a_client.net_stream_open(dialed->conn_id, std::nullopt);
  if (!opened) die("A's open: " + opened.error().message);

  auto held = std::make_shared<Held>();
  held->senders.push_back(std::make_shared<GapSender>());
  held->endpoints.push_back(bind_stranger(rt, held->senders[0]));
  run_many(rt, kConns, 12, [&](size_t) -> Task<void> {
    return [](Endpoint ep, EndpointAddr to, std::shared_ptr<Held> held) -> Task<void> {
      auto c = co_await ep.connect(to, kNetAlpn);
      if (!c) co_return held->failures.add(c.error().message);
      std::lock_guard lock(held->mu);
      held->conns.push_back(*c);
    }(held->endpoints[0], to, held);
  });
  const int fd = held->senders[0]->socket();
  if (fd < 0) die("the stranger's socket was not seen");

  // The reference: junk from a socket of no connection's path.
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in other_at{};
  other_at.sin_family = AF_INET;
  other_at.sin_addr.s_addr = htonl(0x7f00000a);  // 127.0.0.10
  if (other < 0 || ::bind(other, reinterpret_cast<const sockaddr*>(&other_at), sizeof other_at) != 0)
    die("the reference socket at 127.0.0.10");

  std::atomic<int> junk_from{-1};  // the socket the junk leaves from; -1: none
  std::atomic<bool> done{false};
  std::atomic<size_t> junk_sent{0};
  std::thread junk([&] {
    const auto& dest = to.addrs.front();
    std::mt19937_64 rng(7);
    uint8_t d[40];
    auto next = Clock::now();
    while (!done) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      const int from = junk_from.load();
      if (from < 0) continue;
      for (size_t k = 0; k < kPerMs; ++k) {
        for (auto& x : d) x = uint8_t(rng());
        d[0] = uint8_t(0x40 | (d[0] & 0x3f));  // a short header: its connection id is no one's
        if (::sendto(from, d, sizeof d, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(dest.data()),
                     socklen_t(dest.size())) == ssize_t(sizeof d))
          ++junk_sent;
      }
      if (Clock::now() - next > 100ms) next = Clock::now();  // a stalled thread does not burst to catch up
    }
  });
  // B's CPU (a share of one core) over `span` with junk from `from`, and the junk's rate.
  auto junk_cost = [&](int from) {
    const size_t sent0 = junk_sent;
    const double c0 = cpu_seconds(b.pid());
    const auto t0 = Clock::now();
    junk_from = from;
    std::this_thread::sleep_for(kSpan);
    junk_from = -1;
    const double took = seconds_since(t0);
    return std::pair{(cpu_seconds(b.pid()) - c0) / took, double(junk_sent - sent0) / took};
  };
  const uint16_t b_port = to.addrs.front().port();
  const auto idle = junk_cost(-1).first;
  const auto drops0 = udp_drops(b_port);
  const auto [on_path, rate] = junk_cost(fd);
  const auto drops = udp_drops(b_port) - drops0;
  const auto off_path = junk_cost(other).first;
  // The upload in turns, quiet and with the junk, so that the machine's load weighs on both alike.
  double quiet = 0, beside = 0;
  constexpr int kTurns = 5;
  for (int t = 0; t < kTurns; ++t) {
    quiet += upload_rate(a_client, opened->stream_id, kSpan) / kTurns;
    junk_from = fd;
    beside += upload_rate(a_client, opened->stream_id, kSpan) / kTurns;
    junk_from = -1;
  }
  done = true;
  junk.join();
  ::close(other);
  std::printf("junk: stranger holds %zu connections to B from one socket (failures: %s); %.0f junk datagrams/s of "
              "40 bytes from it: B's CPU %.3f of a core (%.3f with the junk from 127.0.0.10, %.3f idle beside the "
              "500), B's socket dropped %llu; A's upload to B %.1f MB/s quiet, %.1f MB/s with the junk: ratio %.2f "
              "(%d turns of %lld s each); B holds %zu [%s]\n",
              held->conns.size(), held->failures.said().c_str(), rate, on_path, off_path, idle, drops, quiet, beside,
              quiet > 0 ? beside / quiet : 0.0, kTurns,
              (long long)std::chrono::duration_cast<std::chrono::seconds>(kSpan).count(), conn_count(b),
              load_text().c_str());
}

// One connection of the stranger's with `streams` streams of a byte each, left open; an open that finds no
// credit within 2 s ends the connection's opens (its peer refused or held back the rest).
Task<void> streams_conn(Endpoint ep, EndpointAddr to, size_t streams, std::shared_ptr<Held> held) {
  auto c = co_await ep.connect(to, kNetAlpn);
  if (!c) co_return held->failures.add("dial: " + c.error().message);
  std::vector<Stream> mine;
  static const uint8_t kByte[1] = {'s'};
  for (size_t i = 0; i < streams; ++i) {
    auto s = co_await kiv::runtime::with_timeout(2s, c->open_stream());
    if (!s || !*s) break;
    (void)co_await kiv::runtime::with_timeout(2s, (*s)->write_all(kByte));
    mine.push_back(**s);
  }
  std::lock_guard lock(held->mu);
  held->conns.push_back(*c);
  std::ranges::move(mine, std::back_inserter(held->streams));
}

// What `node` lists of the streams peers opened: open (neither finished nor cut), cut "refused", and all.
struct Listed {
  size_t open = 0, refused = 0, all = 0;
};
Listed peer_streams(const NodeProcess& node) {
  auto client = client_of(node);
  auto listed = client.net_streams();
  if (!listed) die("net-streams: " + listed.error().message);
  Listed l;
  for (auto& s : *listed) {
    if (s.initiated_locally) continue;
    ++l.all;
    if (s.cut && *s.cut == "refused") ++l.refused;
    if (!s.finished && !s.cut) ++l.open;
  }
  return l;
}

void shape_streams(Runtime& rt, const fs::path& program) {
  constexpr size_t kConns = 500, kStreams = 100;
  Nodes nodes(program, {"b"});
  NodeProcess& b = nodes["b"];
  std::this_thread::sleep_for(500ms);
  const double start = rss_mib(b.pid());
  auto held = std::make_shared<Held>();
  held->endpoints.push_back(bind_stranger(rt, nullptr));
  const EndpointAddr to = v4_of(b);
  const auto t0 = Clock::now();
  run_many(rt, kConns, 32, [&](size_t) { return streams_conn(held->endpoints[0], to, kStreams, held); });
  const double took = seconds_since(t0);
  // What B's readers make of the streams (refusals included) settles within a few round trips.
  std::this_thread::sleep_for(2s);
  const Listed up = peer_streams(b);
  const double with = rss_mib(b.pid());
  const size_t opened = held->streams.size(), conns = held->conns.size();
  const std::string failures = held->failures.said();
  held->close();
  (void)wait_conns_at_most(b, 0, 60s);
  const double closed = settled_rss(b);
  const Listed after = peer_streams(b);
  std::printf("streams: %zu connections of one key up in %.1f s, %zu streams opened with a byte (failures: %s); B "
              "lists %zu of them open, %zu refused, %zu in all; B's VmRSS %.0f -> %.0f MiB (+%.0f; README: some "
              "80 MiB for streams at the bound, 75 MiB for connections); once closed %.0f MiB (+%.0f) with %zu "
              "kept: %.1f KiB a kept stream [%s]\n",
              conns, took, opened, failures.c_str(), up.open, up.refused, up.all, start, with, with - start, closed,
              closed - start, after.all, after.all ? (closed - start) * 1024 / double(after.all) : 0.0,
              load_text().c_str());
}

// One dial of the stranger's that `node` keeps: up, and not closed within a second (a refused one is closed
// as its handshake completes). Its time, or none.
Task<std::optional<double>> kept_dial(Endpoint ep, EndpointAddr to, std::shared_ptr<Held> held) {
  const auto t0 = Clock::now();
  auto c = co_await ep.connect(to, kNetAlpn);
  if (!c) {
    held->failures.add("dial: " + c.error().message);
    co_return std::nullopt;
  }
  const double took = seconds_since(t0);
  if (auto closed = co_await kiv::runtime::with_timeout(1s, c->closed())) {
    held->failures.add("closed: " + closed->message);
    co_return std::nullopt;
  }
  std::lock_guard lock(held->mu);
  held->conns.push_back(*c);
  co_return took;
}

void shape_host_keys(Runtime& rt, const fs::path& program) {
  constexpr size_t kKeys = 4, kDials = 10;
  const size_t per_family = kiv::quic::kMaxConnections / kKeys / 2;
  Nodes nodes(program, {"b"});
  NodeProcess& b = nodes["b"];
  const EndpointAddr v4 = v4_of(b);
  const EndpointAddr v6 = kiv::testing_support::v6_only(loopback_of(b));
  if (v6.addrs.empty()) die("a node has no IPv6 loopback address");
  // One host's keys, each over both families, hold every place.
  auto held = std::make_shared<Held>();
  for (size_t k = 0; k < kKeys; ++k) held->endpoints.push_back(bind_stranger(rt, nullptr, true));
  run_many(rt, kKeys * per_family * 2, 16, [&](size_t i) {
    return streams_conn(held->endpoints[i % kKeys], (i / kKeys) % 2 ? v6 : v4, 0, held);
  });
  const size_t up = conn_count(b);
  const std::string set_up_failures = held->failures.said();
  auto fifth = std::make_shared<Held>();
  fifth->endpoints.push_back(bind_stranger(rt, nullptr, true));
  std::vector<double> times;
  for (size_t i = 0; i < kDials; ++i) {
    auto t = run<std::optional<double>>(rt, [&]() { return kept_dial(fifth->endpoints[0], v4, fifth); });
    if (t) times.push_back(*t);
  }
  const double slowest = times.empty() ? 0.0 : *std::ranges::max_element(times);
  std::printf("host-keys: %zu keys of one host held %zu of B's connections over 127.0.0.1 and ::1 (failures: %s); "
              "a fifth key of the host kept %zu of %zu dials, the slowest up in %.0f ms (failures: %s) [%s]\n",
              kKeys, up, set_up_failures.c_str(), times.size(), kDials, slowest * 1000, fifth->failures.said().c_str(),
              load_text().c_str());
}

constexpr std::string_view kShapes[] = {"dials-520", "gap-rounds", "gap-live", "junk", "streams", "host-keys"};

}  // namespace

int main(int argc, char** argv) {
  fs::path program = KIV_TEST_NODE_BIN;
  const auto shapes = kiv::bench::shapes_from_args(argc, argv, "kiv-bench-strangers", kShapes, program, die);
  auto rt = Runtime::start(2, "kiv-stranger");
  if (!rt) die("runtime: " + rt.error().message);
  std::printf("node: %s\n", program.c_str());
  std::fflush(stdout);
  for (const auto& s : shapes) {
    if (s == "dials-520") shape_dials(program);
    if (s == "gap-rounds") shape_gap_rounds(**rt, program);
    if (s == "gap-live") shape_gap_live(**rt, program);
    if (s == "junk") shape_junk(**rt, program);
    if (s == "streams") shape_streams(**rt, program);
    if (s == "host-keys") shape_host_keys(**rt, program);
    std::fflush(stdout);
  }
  std::_Exit(0);  // as on failure: the stranger's runtime is not joined
}
