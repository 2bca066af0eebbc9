// Floods of one party against what a node keeps for all, on real nodes: two kiv-test-node processes A and B on
// loopback, driven through their brokers, and a stranger that is this process on the QUIC API, bound at
// 127.0.0.9 so that its source address is not A's or B's. Each shape runs on fresh nodes and prints one line:
//   conns-one-key    the stranger (one key) dials B 520 times and keeps what it gets; then 10 dials A -> B and
//                    10 B -> A through the brokers: how many succeed, and how many within 1 s;
//   conns-many-keys  the same with 520 keys, one dial each, from the same address (and as many more as B's
//                    full accept queue refused, in up to four rounds, until B holds every connection);
//   credit           A dials B 83 times (no stranger); on the last one 150 streams are opened, a byte sent and
//                    finished on each: the opens done and those within 1 s (a stalled open waits out the op
//                    bound; after 3 in a row the rest are not tried);
//   open-8300        the stranger holds 83 connections x 100 streams, a byte each, unfinished; then A opens 10
//                    streams to B with a message each, finished: what A's sends and finishes answer, what a
//                    subscriber on A's end hears, how many B lists and how many a subscriber on B gets whole;
//   logbytes         A sends B a 2.5 MiB stream that a client on B reads slowly (320 KiB/s) while the stranger
//                    sends B 320 streams of 1 MiB: the bytes the slow reader got in order, what ended its read
//                    (and what a resubscribe from there says), B's peak VmRSS;
//   finished         the stranger finishes 6,000 one-byte streams on B while A sends 20 finished messages; then a
//                    fresh client on B lists and replays A's streams from seq 0: how many of 20 arrive whole;
//   pinned           the stranger finishes 5,000 one-byte streams on B and a client on B reads every one to its
//                    end and stays subscribed; then A sends 10 finished messages: how many B lists and replays;
//   subscribes       12 clients subscribe in turn to 200 finished streams of A on B (two clients walk the same
//                    order, so they often subscribe to one stream at once) for 20 s while the stranger finishes
//                    streams without end: the subscribes that got neither data and end nor an error in 15 s.
// The figures are the faults' measure: a shape prints them whatever they are. Exits 1, saying what failed, only
// when the harness fails (a node does not start, the stranger cannot bind, a request of the set-up fails).
// Usage: kiv-bench-floods [SHAPE...] [--node PATH] (all shapes when none is named; PATH: the kiv-test-node to
// run, e.g. one built from another tree).
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/crypto/random.hpp"
#include "kiv/ipc/brain_client.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/bind.hpp"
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
using kiv::runtime::Runtime;
using kiv::runtime::Task;
using kiv::testing_support::NodeProcess;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kNetAlpn = "kiv-core/net/0";
constexpr const char* kStrangerAddr = "127.0.0.9";

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "kiv-bench-floods: %.*s\n", int(what.size()), what.data());
  std::fflush(stdout);
  std::_Exit(1);  // the stranger's tasks and the nodes' pipes end with the process
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string proc_status(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return line.substr(field.size());
  return {};
}
double kib_field_mib(pid_t pid, std::string_view field) {
  const std::string v = proc_status(pid, field);
  return v.empty() ? 0 : double(std::stoull(v)) * 1024 / kMiB;
}

// Every request that names an operation id gets its own: the broker journals them.
uint64_t next_op() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// ---- the nodes and their brokers ----

// Fresh nodes A and B in a temporary directory.
class Nodes {
 public:
  explicit Nodes(const fs::path& program) {
    ::setenv("XDG_RUNTIME_DIR", tmp_.private_subdir("run").c_str(), 1);
    a = start(program, "a");
    b = start(program, "b");
    a_target = target_of(*a);
    b_target = target_of(*b);
    auto b_addr = kiv::testing_support::loopback_target(b->addr());
    if (!b_addr) die("B's address: " + b_addr.error());
    b_v4 = kiv::testing_support::v4_only(*b_addr);
    if (b_v4.addrs.empty()) die("B has no IPv4 loopback address");
  }
  ~Nodes() {
    a->stop();
    b->stop();
  }

  std::unique_ptr<NodeProcess> a, b;
  kiv::json::Value a_target, b_target;  // for the brokers' net-dial
  EndpointAddr b_v4;                    // for the stranger

 private:
  std::unique_ptr<NodeProcess> start(const fs::path& program, const std::string& name) {
    auto node = std::make_unique<NodeProcess>();
    if (!node->start(NodeProcess::Options{program, dir_ / name, dir_ / "run", name + "-box", false}))
      die(name + ": " + node->error());
    return node;
  }
  static kiv::json::Value target_of(const NodeProcess& node) {
    auto addr = kiv::testing_support::loopback_target(node.addr());
    if (!addr) die("node address: " + addr.error());
    return kiv::quic::endpoint_addr_to_json(*addr);
  }
  kiv::testing_support::TempDir tmp_{"kiv-floods"};
  const fs::path dir_ = tmp_.path();
};

BrainClient client_of(const NodeProcess& node) { return kiv::testing_support::broker_client(node); }

// A broker client whose reads give up after `limit` (the client's own read deadline is not applied): a
// subscribe that hears nothing fails its read instead of blocking for good.
BrainClient timed_client(const NodeProcess& node, std::chrono::seconds limit) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto stream = kiv::ipc::connect_local(node.socket());
    if (!stream) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    timeval tv{static_cast<time_t>(limit.count()), 0};
    if (::setsockopt(stream->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) die("SO_RCVTIMEO");
    auto client = BrainClient::connect_stream(std::move(*stream), 1);
    if (!client) die("broker hello: " + client.error().message);
    return std::move(*client);
  }
  die("no broker at " + node.socket());
}

// The streams `node` lists that `remote` opened to it.
std::vector<kiv::ipc::NetStreamInfo> listed_from(const NodeProcess& node, const std::string& remote) {
  auto client = client_of(node);
  auto listed = client.net_streams();
  if (!listed) die("net-streams: " + listed.error().message);
  std::vector<kiv::ipc::NetStreamInfo> from;
  for (auto& s : *listed)
    if (!s.initiated_locally && s.remote_id_hex == remote) from.push_back(s);
  return from;
}

size_t conn_count(const NodeProcess& node) {
  auto client = client_of(node);
  auto status = client.net_status();
  if (!status) die("net-status: " + status.error().message);
  return status->conn_count;
}

uint64_t dial(const NodeProcess& from, const kiv::json::Value& to) {
  auto client = client_of(from);
  auto dialed = client.net_dial(to, std::nullopt);
  if (!dialed) die("net-dial: " + dialed.error().message);
  return dialed->conn_id;
}

// What a subscribe from `from_seq` hears: "" once `want` bytes came (in order, matching) and then the end;
// else the bytes it got and what ended it. `next_seq` is left at the seq after the last chunk read.
struct Heard {
  size_t bytes = 0;      // in order, matching `want` where it is given
  uint64_t next_seq = 0;
  std::string ended;     // "end" at the stream's end; else the error, the gap or the silence
  bool whole = false;
  std::string text;      // the first 4 KiB heard, for short messages
};
Heard hear(BrainClient& client, uint64_t id, uint64_t from_seq, std::optional<std::span<const uint8_t>> want,
           size_t offset = 0, std::function<void(size_t)> pace = {}) {
  Heard h;
  h.next_seq = from_seq;
  if (auto sub = client.net_stream_subscribe(id, from_seq); !sub) {
    h.ended = "subscribe: " + sub.error().message;
    return h;
  }
  for (;;) {
    auto event = client.read_event(std::nullopt);
    if (!event) {
      // The client's read bound (SO_RCVTIMEO) passing shows as EAGAIN.
      const std::string& why = event.error().message;
      h.ended = why.find("os error 11") != std::string::npos ? "silence: nothing within the read bound" : why;
      return h;
    }
    if (auto* data = std::get_if<kiv::ipc::brain::NetStreamData>(&*event); data && data->stream_id == id) {
      if (want) {
        const size_t at = offset + h.bytes;
        if (at + data->data.size() > want->size() ||
            !std::equal(data->data.begin(), data->data.end(), want->begin() + ptrdiff_t(at))) {
          h.ended = fmt::format("bytes at offset {} differ from what was sent", at);
          return h;
        }
      }
      if (h.text.size() < 4096) h.text.append(data->data.begin(), data->data.end());
      h.bytes += data->data.size();
      h.next_seq = data->seq + 1;
      if (pace) pace(h.bytes);
    } else if (auto* eof = std::get_if<kiv::ipc::NetStreamEof>(&*event); eof && eof->stream_id == id) {
      h.ended = eof->next_seq == h.next_seq ? "end" : fmt::format("end with next_seq {} after seq {}", eof->next_seq,
                                                                  h.next_seq);
      h.whole = want && offset + h.bytes == want->size() && eof->next_seq == h.next_seq;
      return h;
    } else if (auto* err = std::get_if<kiv::ipc::ErrorEvent>(&*event)) {
      h.ended = "error: " + err->message;
      return h;
    }
  }
}

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---- the stranger ----

template <class T>
T run(Runtime& rt, std::function<Task<T>()> f, std::chrono::milliseconds limit = 300s) {
  auto r = kiv::runtime::block_on<T>(rt, limit, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) die("an operation of the stranger did not end within its bound");
  return std::move(*r);
}

// An endpoint of the stranger's, under a key of its own, with no bounds of its own worth the name: what it
// dials and opens is limited by B alone.
Endpoint bind_stranger(Runtime& rt) {
  auto o = kiv::testing_support::loopback_bind_options(kiv::crypto::random_array<32>(), {kNetAlpn});
  o.max_connections = 1 << 16;
  o.max_open_streams = 1 << 20;
  auto ex = rt.executor();
  auto ep = run<kiv::quic::Result<Endpoint>>(
      rt, [=]() { return kiv::quic::testing::bind_with_seams(ex, o, {}, {.loopback_v4 = kStrangerAddr}); });
  if (!ep) die("the stranger's bind at " + std::string(kStrangerAddr) + ": " + ep.error().message);
  return *ep;
}

// What the stranger holds; everything is closed when it goes.
struct Held {
  std::mutex mu;
  std::vector<Endpoint> endpoints;
  std::vector<Endpoint> earlier;  // of earlier rounds of dials, still holding their connections
  std::vector<Connection> conns;
  std::vector<Stream> streams;
  Texts failures;
  ~Held() {
    for (auto& e : endpoints) e.close();
    for (auto& e : earlier) e.close();
  }
};

Task<void> dial_loop(std::vector<Endpoint> from, EndpointAddr to, size_t count, std::shared_ptr<std::atomic<size_t>> next,
                     std::shared_ptr<Held> held) {
  for (;;) {
    const size_t i = next->fetch_add(1);
    if (i >= count) co_return;
    auto c = co_await from[i % from.size()].connect(to, kNetAlpn);
    if (!c) {
      held->failures.add(c.error().message);
      continue;
    }
    std::lock_guard lock(held->mu);
    held->conns.push_back(*c);
  }
}

// `count` dials of `to`, from the endpoints of `held` in turn, 16 at once.
void dial_many(Runtime& rt, const std::shared_ptr<Held>& held, const EndpointAddr& to, size_t count) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  std::vector<Endpoint> from = held->endpoints;
  run<int>(rt, [&]() -> Task<int> {
    kiv::runtime::TaskSet<int> set(rt.executor(), "stranger dial");
    for (int i = 0; i < 16; ++i)
      set.spawn([](Task<void> t) -> Task<int> {
        co_await std::move(t);
        co_return 0;
      }(dial_loop(from, to, count, next, held)));
    while (co_await set.join_next()) {
    }
    co_return 0;
  });
}

// A flood of streams the stranger sends and finishes: `size` bytes each, `count` of them (or until `stop`).
struct Flood {
  size_t size = 1;
  size_t count = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::atomic<size_t> running{0};
  std::atomic<bool> stop{false};
  Texts failures;
};

Task<void> flood_loop(Connection conn, std::shared_ptr<Flood> flood) {
  std::vector<uint8_t> data(flood->size, 's');
  while (!flood->stop && flood->next.fetch_add(1) < flood->count) {
    auto s = co_await conn.open_stream();
    if (!s) {
      flood->failures.add("open: " + s.error().message);
      break;  // the connection is gone
    }
    auto w = co_await s->write_all(data);
    if (w) w = co_await s->finish();
    if (!w) flood->failures.add("send: " + w.error().message);
    else flood->finished.fetch_add(1);
  }
  flood->running.fetch_sub(1);
}

// Starts the flood on `conns`, `per_conn` streams at once on each; it runs on until done or stopped.
void start_flood(Runtime& rt, const std::vector<Connection>& conns, size_t per_conn, const std::shared_ptr<Flood>& flood) {
  for (auto& c : conns)
    for (size_t i = 0; i < per_conn; ++i) {
      flood->running.fetch_add(1);
      kiv::runtime::spawn(rt.executor(), flood_loop(c, flood), "stranger flood");
    }
}

bool wait_flood(const Flood& flood, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (flood.running.load() > 0) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The stranger's connections to B: `conns` dials from one endpoint.
std::shared_ptr<Held> stranger_conns(Runtime& rt, const Nodes& nodes, size_t conns) {
  auto held = std::make_shared<Held>();
  held->endpoints.push_back(bind_stranger(rt));
  dial_many(rt, held, nodes.b_v4, conns);
  if (held->conns.size() != conns) die(fmt::format("the stranger got {} of {} connections to B: {}", held->conns.size(),
                                                   conns, held->failures.said()));
  return held;
}

// ---- shapes ----

// Dials `to` from `from`'s broker `n` times: "ok/n (within 1 s: k)" and the first failure.
std::string dial_round(const NodeProcess& from, const kiv::json::Value& to, int n) {
  int ok = 0, quick = 0;
  Texts failed;
  double slowest = 0;
  for (int i = 0; i < n; ++i) {
    auto client = client_of(from);
    const auto t0 = Clock::now();
    auto dialed = client.net_dial(to, std::nullopt);
    const double took = seconds_since(t0);
    slowest = std::max(slowest, took);
    if (!dialed) {
      failed.add(dialed.error().message);
      continue;
    }
    ++ok;
    quick += took <= 1.0 ? 1 : 0;
  }
  return fmt::format("{}/{} (within 1 s: {}, slowest {:.2f} s; failures: {})", ok, n, quick, slowest, failed.said());
}

void shape_conns(Runtime& rt, const fs::path& program, bool many_keys) {
  constexpr size_t kDials = 520;
  Nodes nodes(program);
  auto held = std::make_shared<Held>();
  const auto t0 = Clock::now();
  for (size_t i = 0; i < (many_keys ? kDials : 1); ++i) held->endpoints.push_back(bind_stranger(rt));
  dial_many(rt, held, nodes.b_v4, kDials);
  // Dials that found B's accept queue full are made again, with fresh keys, until B is full (a few rounds).
  size_t dials = kDials;
  for (int round = 0; many_keys && round < 4 && conn_count(*nodes.b) < kiv::quic::kMaxConnections; ++round) {
    const size_t more = kiv::quic::kMaxConnections - conn_count(*nodes.b) + 8;
    std::ranges::move(held->endpoints, std::back_inserter(held->earlier));
    held->endpoints.clear();
    for (size_t i = 0; i < more; ++i) held->endpoints.push_back(bind_stranger(rt));
    dial_many(rt, held, nodes.b_v4, more);
    dials += more;
  }
  const double took = seconds_since(t0);
  std::this_thread::sleep_for(500ms);  // refused ones close
  const size_t b_holds = conn_count(*nodes.b);
  const std::string a_to_b = dial_round(*nodes.a, nodes.b_target, 10);
  const std::string b_to_a = dial_round(*nodes.b, nodes.a_target, 10);
  std::printf("%s: stranger dialed B %zu times from %s (%zu up, %.2f s; refused: %s), B then held %zu connections; "
              "A->B %s; B->A %s; B holds %zu [%s]\n",
              many_keys ? "conns-many-keys" : "conns-one-key", dials,
              many_keys ? fmt::format("{} keys", dials).c_str() : "one key", held->conns.size(), took, held->failures.said().c_str(), b_holds,
              a_to_b.c_str(), b_to_a.c_str(), conn_count(*nodes.b), load_text().c_str());
}

void shape_credit(const fs::path& program) {
  constexpr int kConns = 83, kOpens = 150;
  Nodes nodes(program);
  uint64_t last = 0;
  for (int i = 0; i < kConns; ++i) last = dial(*nodes.a, nodes.b_target);
  auto client = client_of(*nodes.a);
  int done = 0, quick = 0, tried = 0, in_a_row = 0;
  double slowest = 0;
  Texts failed;
  const uint8_t one[] = {'c'};
  for (; tried < kOpens && in_a_row < 3; ++tried) {
    const auto t0 = Clock::now();
    auto opened = client.net_stream_open(last, std::nullopt);
    const double took = seconds_since(t0);
    slowest = std::max(slowest, took);
    if (!opened) {
      failed.add(fmt::format("open #{}: {}", tried + 1, opened.error().message));
      ++in_a_row;
      continue;
    }
    in_a_row = 0;
    ++done;
    quick += took <= 1.0 ? 1 : 0;
    if (auto sent = client.net_stream_send(opened->stream_id, one, next_op(), true); !sent)
      failed.add(fmt::format("send #{}: {}", tried + 1, sent.error().message));
  }
  std::printf("credit: %d connections A->B, on the last %d of %d opens done (within 1 s: %d, slowest %.2f s; %d "
              "tried; failures: %s) [%s]\n",
              kConns, done, kOpens, quick, slowest, tried, failed.said().c_str(), load_text().c_str());
}

Task<void> open_held(Connection conn, size_t streams, std::shared_ptr<Held> held) {
  const uint8_t one[] = {'h'};
  for (size_t i = 0; i < streams; ++i) {
    auto s = co_await conn.open_stream();
    if (!s) {
      held->failures.add("open: " + s.error().message);
      co_return;
    }
    if (auto w = co_await s->write_all(one); !w) held->failures.add("write: " + w.error().message);
    std::lock_guard lock(held->mu);
    held->streams.push_back(*s);
  }
}

// Waits until what `count` answers stops growing for 1 s (at most `limit`); its last answer.
size_t settled(std::function<size_t()> count, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  size_t last = count();
  auto since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    const size_t now = count();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= 1s) {
      break;
    }
  }
  return last;
}

void shape_open(Runtime& rt, const fs::path& program) {
  constexpr size_t kConns = 83, kPerConn = 100;
  constexpr int kStreams = 10;
  Nodes nodes(program);
  auto held = stranger_conns(rt, nodes, kConns);
  run<int>(rt, [&]() -> Task<int> {
    kiv::runtime::TaskSet<int> set(rt.executor(), "stranger opens");
    for (auto& c : held->conns)
      set.spawn([](Task<void> t) -> Task<int> {
        co_await std::move(t);
        co_return 0;
      }(open_held(c, kPerConn, held)));
    while (co_await set.join_next()) {
    }
    co_return 0;
  });
  const std::string stranger_hex = held->endpoints[0].id().to_hex();
  const size_t b_lists_stranger =
      settled([&] { return listed_from(*nodes.b, stranger_hex).size(); }, 60s);

  const uint64_t conn = dial(*nodes.a, nodes.b_target);
  auto client = client_of(*nodes.a);
  std::vector<uint64_t> ids;
  Texts sends, finishes, opens;
  int sends_ok = 0, finishes_ok = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto opened = client.net_stream_open(conn, std::nullopt);
    if (!opened) {
      opens.add(opened.error().message);
      continue;
    }
    ids.push_back(opened->stream_id);
    const std::string message = fmt::format("message {} from A", i);
    if (auto sent = client.net_stream_send(opened->stream_id, bytes_of(message), next_op(), false); sent) ++sends_ok;
    else sends.add(sent.error().message);
    std::this_thread::sleep_for(100ms);  // a refusal has time to come back before the finish
    if (auto fin = client.net_stream_send(opened->stream_id, {}, next_op(), true); fin) ++finishes_ok;
    else finishes.add(fin.error().message);
  }
  // What A's own end of its first stream says (the peer's direction of it).
  std::string a_hears = "no stream";
  if (!ids.empty()) {
    auto sub = timed_client(*nodes.a, 5s);
    a_hears = hear(sub, ids.front(), 0, std::nullopt).ended;
  }
  const auto from_a = settled([&] { return listed_from(*nodes.b, nodes.a->node_id()).size(); }, 10s);
  size_t whole = 0;
  Texts b_heard;
  for (auto& s : listed_from(*nodes.b, nodes.a->node_id())) {
    auto sub = timed_client(*nodes.b, 5s);
    auto h = hear(sub, s.stream_id, 0, std::nullopt);
    if (h.ended == "end" && h.bytes > 0) ++whole;
    else b_heard.add(fmt::format("{} bytes, {}", h.bytes, h.ended));
  }
  std::printf("open-8300: stranger opened %zu streams on %zu connections (failures: %s), B lists %zu of them; A "
              "opened %zu of %d (failures: %s); sends ok %d (failures: %s), finishes ok %d (failures: %s); A's "
              "subscriber of its first stream: \"%s\"; B lists %zu of A's, a subscriber on B got %zu whole "
              "(others: %s) [%s]\n",
              held->streams.size(), held->conns.size(), held->failures.said().c_str(), b_lists_stranger, ids.size(),
              kStreams, opens.said().c_str(), sends_ok, sends.said().c_str(), finishes_ok, finishes.said().c_str(),
              a_hears.c_str(), from_a, whole, b_heard.said().c_str(), load_text().c_str());
}

void shape_logbytes(Runtime& rt, const fs::path& program) {
  constexpr size_t kBytes = size_t(5) << 19;  // 2.5 MiB
  constexpr size_t kPiece = 64 << 10;
  constexpr double kRate = 16.0 * 1024 / 0.05;  // bytes a second
  Nodes nodes(program);
  std::vector<uint8_t> sent(kBytes);
  for (size_t i = 0; i < kBytes; ++i) sent[i] = uint8_t(i % 251);

  const uint64_t conn = dial(*nodes.a, nodes.b_target);
  auto a_client = client_of(*nodes.a);
  auto opened = a_client.net_stream_open(conn, std::nullopt);
  if (!opened) die("A's open: " + opened.error().message);
  for (size_t at = 0; at < kBytes; at += kPiece) {
    std::span<const uint8_t> piece(sent.data() + at, std::min(kPiece, kBytes - at));
    if (auto s = a_client.net_stream_send(opened->stream_id, piece, next_op(), at + kPiece >= kBytes); !s)
      die("A's send: " + s.error().message);
  }
  // B has the stream, whole (the flood is to take it from the log, not to keep it from arriving).
  std::optional<kiv::ipc::NetStreamInfo> on_b;
  for (const auto until = Clock::now() + 30s; !on_b && Clock::now() < until; std::this_thread::sleep_for(50ms))
    for (auto& s : listed_from(*nodes.b, nodes.a->node_id()))
      if (s.finished) on_b = s;
  if (!on_b) die("A's stream did not arrive on B whole in 30 s");

  auto held = stranger_conns(rt, nodes, 4);
  auto flood = std::make_shared<Flood>();
  flood->size = 1 << 20;
  flood->count = 320;
  Heard heard;
  std::string again;
  std::thread reader([&] {
    auto sub = timed_client(*nodes.b, 30s);
    const auto t0 = Clock::now();
    heard = hear(sub, on_b->stream_id, 0, sent, 0, [&](size_t got) {
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(got / kRate));
      std::this_thread::sleep_until(due);
    });
    if (heard.whole) return;
    // Where the read ended short, a resubscribe from the seq it was told (else the one it reached) says what
    // is left; its bytes are checked against A's where that seq is the one it reached.
    uint64_t from = heard.next_seq;
    if (auto at = heard.ended.rfind("from seq "); at != std::string::npos)
      from = std::strtoull(heard.ended.c_str() + at + 9, nullptr, 10);
    auto sub2 = timed_client(*nodes.b, 10s);
    auto h = from == heard.next_seq ? hear(sub2, on_b->stream_id, from, sent, heard.bytes)
                                    : hear(sub2, on_b->stream_id, from, std::nullopt);
    again = fmt::format("from seq {}: {} more bytes, then \"{}\"", from, h.bytes, h.ended);
  });
  const auto f0 = Clock::now();
  start_flood(rt, held->conns, 8, flood);
  const bool flood_done = wait_flood(*flood, 120s);
  const double flood_s = seconds_since(f0);
  reader.join();
  flood->stop = true;
  (void)wait_flood(*flood, 30s);
  std::printf("logbytes: slow reader (320 KiB/s) of A's 2.5 MiB got %zu bytes in order (%.0f%%), then \"%s\"%s; "
              "stranger finished %zu x 1 MiB in %.2f s%s (failures: %s); B peak VmRSS %.0f MiB [%s]\n",
              heard.bytes, 100.0 * double(heard.bytes) / double(kBytes), heard.ended.c_str(),
              again.empty() ? "" : ("; resubscribed: " + again).c_str(), flood->finished.load(), flood_s,
              flood_done ? "" : " (not done in 120 s)", flood->failures.said().c_str(),
              kib_field_mib(nodes.b->pid(), "VmHWM:"), load_text().c_str());
}

// A's finished message on a stream of its own; what failed goes to `failed`.
void send_message(BrainClient& client, uint64_t conn, const std::string& message, Texts& failed) {
  auto opened = client.net_stream_open(conn, std::nullopt);
  if (!opened) {
    failed.add("open: " + opened.error().message);
    return;
  }
  if (auto sent = client.net_stream_send(opened->stream_id, bytes_of(message), next_op(), true); !sent)
    failed.add("send: " + sent.error().message);
}

// Replays from seq 0, each on a fresh client of `node`, every stream `node` lists from `remote`: how many
// carried one of `messages` whole (each counted once, marked seen); what else they carried goes to `others`.
size_t replay_messages(const NodeProcess& node, const std::string& remote, std::map<std::string, bool>& messages,
                       Texts& others) {
  size_t whole = 0;
  for (auto& s : listed_from(node, remote)) {
    auto sub = timed_client(node, 10s);
    auto h = hear(sub, s.stream_id, 0, std::nullopt);
    if (h.ended != "end") {
      others.add(fmt::format("stream {}: {}", s.stream_id, h.ended));
      continue;
    }
    if (auto m = messages.find(h.text); m != messages.end() && !m->second) {
      m->second = true;
      ++whole;
    } else {
      others.add(fmt::format("stream {}: \"{}\"", s.stream_id, h.text.substr(0, 40)));
    }
  }
  return whole;
}

void shape_finished(Runtime& rt, const fs::path& program) {
  constexpr size_t kFlood = 6000;
  constexpr int kMessages = 20;
  Nodes nodes(program);
  auto held = stranger_conns(rt, nodes, 8);
  const uint64_t conn = dial(*nodes.a, nodes.b_target);
  auto flood = std::make_shared<Flood>();
  flood->count = kFlood;
  auto a_client = client_of(*nodes.a);
  Texts a_failed;
  std::map<std::string, bool> messages;  // text -> seen whole on B
  const auto t0 = Clock::now();
  start_flood(rt, held->conns, 4, flood);
  // A's messages go out through the flood: the k-th once the stranger finished k/20 of its streams.
  for (int i = 0; i < kMessages; ++i) {
    while (flood->finished.load() < size_t(i) * kFlood / kMessages && flood->running.load() > 0)
      std::this_thread::sleep_for(2ms);
    const std::string message = fmt::format("finished message {} from A", i);
    messages[message] = false;
    send_message(a_client, conn, message, a_failed);
  }
  if (!wait_flood(*flood, 120s)) die("the stranger's 6000 finishes did not end in 120 s");
  const double took = seconds_since(t0);
  const std::string stranger_hex = held->endpoints[0].id().to_hex();
  (void)settled([&] { return listed_from(*nodes.b, stranger_hex).size(); }, 30s);
  const size_t listed = listed_from(*nodes.b, nodes.a->node_id()).size();
  Texts others;
  const size_t whole = replay_messages(*nodes.b, nodes.a->node_id(), messages, others);
  std::printf("finished: stranger finished %zu one-byte streams in %.2f s (failures: %s), A sent %d messages "
              "(failures: %s); B lists %zu of A's streams, %zu of %d replay whole from seq 0 (others: %s) [%s]\n",
              flood->finished.load(), took, flood->failures.said().c_str(), kMessages, a_failed.said().c_str(),
              listed, whole, kMessages, others.said().c_str(), load_text().c_str());
}

void shape_pinned(Runtime& rt, const fs::path& program) {
  constexpr size_t kFlood = 5000;
  constexpr int kMessages = 10;
  Nodes nodes(program);
  auto held = stranger_conns(rt, nodes, 8);
  auto flood = std::make_shared<Flood>();
  flood->count = kFlood;
  start_flood(rt, held->conns, 4, flood);
  if (!wait_flood(*flood, 120s)) die("the stranger's 5000 finishes did not end in 120 s");
  const std::string stranger_hex = held->endpoints[0].id().to_hex();
  (void)settled([&] { return listed_from(*nodes.b, stranger_hex).size(); }, 30s);
  // One client on B reads every finished stream to its end, one after another, and never unsubscribes.
  auto reader = timed_client(*nodes.b, 10s);
  size_t read = 0;
  for (auto& s : listed_from(*nodes.b, stranger_hex)) read += hear(reader, s.stream_id, 0, std::nullopt).ended == "end";
  const uint64_t conn = dial(*nodes.a, nodes.b_target);
  auto a_client = client_of(*nodes.a);
  Texts a_failed;
  std::map<std::string, bool> messages;  // text -> seen whole on B
  for (int i = 0; i < kMessages; ++i) {
    const std::string message = fmt::format("message {} from A", i);
    messages[message] = false;
    send_message(a_client, conn, message, a_failed);
  }
  const size_t listed = settled([&] { return listed_from(*nodes.b, nodes.a->node_id()).size(); }, 10s);
  Texts others;
  const size_t whole = replay_messages(*nodes.b, nodes.a->node_id(), messages, others);
  std::printf("pinned: a client on B read %zu of the stranger's %zu finished streams to their end and stayed "
              "subscribed; A sent %d messages (failures: %s): B lists %zu of A's streams, %zu of %d replay whole "
              "(others: %s) [%s]\n",
              read, flood->finished.load(), kMessages, a_failed.said().c_str(), listed, whole, kMessages,
              others.said().c_str(), load_text().c_str());
}

void shape_subscribes(Runtime& rt, const fs::path& program) {
  constexpr int kStreams = 200, kClients = 12;
  constexpr auto kRun = 20s;
  Nodes nodes(program);
  const uint64_t conn = dial(*nodes.a, nodes.b_target);
  {
    auto a_client = client_of(*nodes.a);
    for (int i = 0; i < kStreams; ++i) {
      auto opened = a_client.net_stream_open(conn, std::nullopt);
      if (!opened) die("A's open: " + opened.error().message);
      const std::string text = fmt::format("s{}", i);
      if (auto s = a_client.net_stream_send(opened->stream_id, bytes_of(text), next_op(), true); !s)
        die("A's send: " + s.error().message);
    }
  }
  std::vector<uint64_t> ids;
  for (const auto until = Clock::now() + 30s; ids.size() < kStreams; std::this_thread::sleep_for(100ms)) {
    if (Clock::now() > until) die("A's 200 finished streams did not arrive on B in 30 s");
    ids.clear();
    for (auto& s : listed_from(*nodes.b, nodes.a->node_id()))
      if (s.finished) ids.push_back(s.stream_id);
  }
  auto held = stranger_conns(rt, nodes, 8);
  auto flood = std::make_shared<Flood>();
  flood->count = SIZE_MAX;
  start_flood(rt, held->conns, 4, flood);

  std::atomic<size_t> total{0}, silent{0}, errors{0}, whole{0};
  Texts error_text, silent_text;
  const auto until = Clock::now() + kRun;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      // Clients 2k and 2k+1 walk the same order.
      const size_t offset = size_t(t / 2) * 33;
      while (Clock::now() < until) {
        auto client = timed_client(*nodes.b, 15s);
        for (size_t i = 0; i < ids.size() && Clock::now() < until; ++i) {
          const uint64_t id = ids[(i + offset) % ids.size()];
          auto h = hear(client, id, 0, std::nullopt);
          ++total;
          if (h.ended == "end" && h.bytes > 0) {
            ++whole;
          } else if (h.ended.starts_with("error: ")) {
            ++errors;
            error_text.add(h.ended);
          } else {
            // Silence (the read gave up) or a broken read: this client is done for; the next one goes on.
            ++silent;
            silent_text.add(fmt::format("stream {}: {} bytes, \"{}\"", id, h.bytes, h.ended));
            break;
          }
        }
      }
    });
  for (auto& t : threads) t.join();
  flood->stop = true;
  (void)wait_flood(*flood, 30s);
  std::printf("subscribes: %zu subscribes by %d clients to A's %d finished streams over %lld s while the stranger "
              "finished %zu streams: %zu silent or broken for 15 s (%s), %zu errors (%s), %zu data and end [%s]\n",
              total.load(), kClients, kStreams, (long long)std::chrono::duration_cast<std::chrono::seconds>(kRun).count(),
              flood->finished.load(), silent.load(), silent_text.said().c_str(), errors.load(),
              error_text.said().c_str(), whole.load(), load_text().c_str());
}

constexpr std::string_view kShapes[] = {"conns-one-key", "conns-many-keys", "credit",     "open-8300",
                                        "logbytes",      "finished",        "subscribes", "pinned"};

}  // namespace

int main(int argc, char** argv) {
  fs::path program = KIV_TEST_NODE_BIN;
  const auto shapes = kiv::bench::shapes_from_args(argc, argv, "kiv-bench-floods", kShapes, program, die);
  auto rt = Runtime::start(2, "kiv-flooder");
  if (!rt) die("runtime: " + rt.error().message);
  std::printf("node: %s\n", program.c_str());
  std::fflush(stdout);
  for (const auto& s : shapes) {
    if (s == "conns-one-key") shape_conns(**rt, program, false);
    if (s == "conns-many-keys") shape_conns(**rt, program, true);
    if (s == "credit") shape_credit(program);
    if (s == "open-8300") shape_open(**rt, program);
    if (s == "logbytes") shape_logbytes(**rt, program);
    if (s == "finished") shape_finished(**rt, program);
    if (s == "subscribes") shape_subscribes(**rt, program);
    if (s == "pinned") shape_pinned(**rt, program);
    std::fflush(stdout);
  }
  std::_Exit(0);  // as on failure: the stranger's runtime is not joined
}
