// What a peer makes a receiving node hold, on real nodes: kiv-test-node processes on loopback, one receiver
// and opener nodes driven through their brokers, nobody subscribed on the receiver until the end. Each shape
// runs on fresh nodes and prints the receiver's resident growth (VmRSS) and the openers' together:
//   open      5,000 streams holding 1 byte each, left open (50 connections of 100 streams);
//   finished  20,000 streams of 1 byte each, finished by their openers (200 connections of 100), then the
//             time of `net-streams` (slowest of three), whether the newest 100 are listed and replay their
//             byte from seq 0, and what a subscribe to the oldest one answers;
//   tiny      200 streams of 4,096 one-byte sends each, a round of sends (a byte to each stream of a
//             client) written before the next begins, so the bytes mostly arrive one by one (a receiver that
//             falls behind reads several at once), then every stream read back whole; with the chunks the
//             receiver kept and the bound 1.25 x (data + 64 B per chunk) + 32 MiB.
// Exits 1, saying what failed, when a request fails or a stream does not arrive or read back whole.
// Usage: kiv-bench-peermem [open] [finished] [tiny] [--node PATH] (all shapes when none is named; PATH: the
// kiv-test-node to run, e.g. one built from another tree).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/ipc/brain_client.hpp"
#include "kiv/quic/quic.hpp"
#include "support/loopback_quic.hpp"
#include "support/node_broker.hpp"
#include "support/node_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::ipc::BrainClient;
using kiv::testing_support::NodeProcess;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "kiv-bench-peermem: %.*s\n", int(what.size()), what.data());
  std::exit(1);
}

size_t resident_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("load {} {} {}", a, b, c);
}

// Fresh nodes in a temporary directory: a receiver and `openers` opener nodes.
class Nodes {
 public:
  Nodes(const fs::path& program, size_t openers) {
    ::setenv("XDG_RUNTIME_DIR", tmp_.private_subdir("run").c_str(), 1);
    receiver = start(program, "receiver");
    for (size_t i = 0; i < openers; ++i) this->openers.push_back(start(program, fmt::format("opener{}", i)));
    auto addr = kiv::testing_support::loopback_target(receiver->addr());
    if (!addr) die("receiver address: " + addr.error());
    target = kiv::quic::endpoint_addr_to_json(*addr);
    std::this_thread::sleep_for(500ms);
    receiver_before = resident_of(receiver->pid());
    for (auto& o : this->openers) openers_before += resident_of(o->pid());
  }
  ~Nodes() {
    receiver->stop();
    for (auto& o : openers) o->stop();
  }

  double receiver_growth() const { return double(resident_of(receiver->pid()) - receiver_before) / kMiB; }
  double openers_growth() const {
    size_t now = 0;
    for (auto& o : openers) now += resident_of(o->pid());
    return (double(now) - double(openers_before)) / kMiB;
  }

  std::unique_ptr<NodeProcess> receiver;
  std::vector<std::unique_ptr<NodeProcess>> openers;
  kiv::json::Value target;
  size_t receiver_before = 0;
  size_t openers_before = 0;

 private:
  std::unique_ptr<NodeProcess> start(const fs::path& program, const std::string& name) {
    auto node = std::make_unique<NodeProcess>();
    if (!node->start(NodeProcess::Options{program, dir_ / name, dir_ / "run", name + "-box", false}))
      die(name + ": " + node->error());
    return node;
  }
  kiv::testing_support::TempDir tmp_{"kiv-peermem"};
  const fs::path dir_ = tmp_.path();
};

BrainClient client_of(const NodeProcess& node) { return kiv::testing_support::broker_client(node); }

// Opens `conns` connections from `opener` to the receiver, `per_conn` streams on each, and sends `bytes`
// on each (finishing it when asked); the stream ids, in order.
std::vector<uint64_t> open_streams(const Nodes& nodes, const NodeProcess& opener, size_t conns, size_t per_conn,
                                   std::span<const uint8_t> bytes, bool finish) {
  auto client = client_of(opener);
  std::vector<uint64_t> ids;
  for (size_t c = 0; c < conns; ++c) {
    auto dialed = client.net_dial(nodes.target, std::nullopt);
    if (!dialed) die("net-dial: " + dialed.error().message);
    for (size_t s = 0; s < per_conn; ++s) {
      auto opened = client.net_stream_open(dialed->conn_id, std::nullopt);
      if (!opened) die(fmt::format("net-stream-open #{} on connection {}: {}", s, c, opened.error().message));
      if (!bytes.empty() || finish)
        if (auto sent = client.net_stream_send(opened->stream_id, bytes, std::nullopt, finish); !sent)
          die("net-stream-send: " + sent.error().message);
      ids.push_back(opened->stream_id);
    }
  }
  return ids;
}

// Opens the streams from every opener at once, each opener `conns` connections.
void open_from_all(const Nodes& nodes, size_t conns, size_t per_conn, std::span<const uint8_t> bytes, bool finish) {
  std::vector<std::thread> threads;
  for (auto& o : nodes.openers)
    threads.emplace_back([&, node = o.get()] { (void)open_streams(nodes, *node, conns, per_conn, bytes, finish); });
  for (auto& t : threads) t.join();
}

// Waits (at most 120 s) until the receiver lists `count` streams its peers opened, each with `min_seq` chunks
// or finished as asked; their list.
std::vector<kiv::ipc::NetStreamInfo> wait_listed(const Nodes& nodes, size_t count, uint64_t min_seq, bool finished) {
  auto client = client_of(*nodes.receiver);
  const auto deadline = Clock::now() + 120s;
  for (;;) {
    auto listed = client.net_streams();
    if (!listed) die("net-streams: " + listed.error().message);
    std::vector<kiv::ipc::NetStreamInfo> in;
    for (auto& s : *listed)
      if (!s.initiated_locally && s.next_seq >= min_seq && (!finished || s.finished)) in.push_back(s);
    if (in.size() >= count) return in;
    if (Clock::now() > deadline) die(fmt::format("{} of {} streams arrived", in.size(), count));
    std::this_thread::sleep_for(200ms);
  }
}

// Subscribes to `id` from seq 0 and reads until `bytes` bytes came (and the end, when `to_end`); what failed.
std::string read_back(BrainClient& client, uint64_t id, size_t bytes, bool to_end) {
  if (auto sub = client.net_stream_subscribe(id, 0); !sub) return sub.error().message;
  size_t got = 0;
  uint64_t next = 0;
  for (;;) {
    if (got >= bytes && !to_end) return {};
    auto event = client.read_event(30s);
    if (!event) return fmt::format("stream {} after {} bytes: {}", id, got, event.error().message);
    if (auto* data = std::get_if<kiv::ipc::brain::NetStreamData>(&*event); data && data->stream_id == id) {
      if (data->seq != next++) return fmt::format("stream {}: seq {} where {} was due", id, data->seq, next - 1);
      got += data->data.size();
    } else if (auto* eof = std::get_if<kiv::ipc::NetStreamEof>(&*event); eof && eof->stream_id == id) {
      return got == bytes ? std::string() : fmt::format("stream {}: {} bytes of {}", id, got, bytes);
    } else if (auto* err = std::get_if<kiv::ipc::ErrorEvent>(&*event)) {
      return fmt::format("stream {}: {}", id, err->message);
    }
  }
}

void shape_open(const fs::path& program) {
  Nodes nodes(program, 5);
  const uint8_t one[] = {'o'};
  open_from_all(nodes, 10, 100, one, false);
  (void)wait_listed(nodes, 5000, 1, false);
  std::printf("open: 5000 streams of 1 byte left open (50 connections of 100): receiver +%.1f MiB (target 80), "
              "openers together +%.1f MiB [%s]\n",
              nodes.receiver_growth(), nodes.openers_growth(), load().c_str());
}

void shape_finished(const fs::path& program) {
  Nodes nodes(program, 4);
  const uint8_t one[] = {'f'};
  open_from_all(nodes, 50, 100, one, true);
  // The receiver numbers the streams as they come: the last one to come is 20000, whatever is kept.
  auto client = client_of(*nodes.receiver);
  const auto deadline = Clock::now() + 120s;
  std::vector<kiv::ipc::NetStreamInfo> listed;
  for (;;) {
    auto l = client.net_streams();
    if (!l) die("net-streams: " + l.error().message);
    listed = std::move(*l);
    const bool all = std::ranges::any_of(listed, [](auto& s) { return s.stream_id == 20000; }) &&
                     std::ranges::all_of(listed, [](auto& s) { return s.stream_id <= 20000 - 100 || s.finished; });
    if (all) break;
    if (Clock::now() > deadline) die("the 20000th stream did not come or finish");
    std::this_thread::sleep_for(200ms);
  }
  const double grown = nodes.receiver_growth();
  double slowest = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto l = client.net_streams();
    if (!l) die("net-streams: " + l.error().message);
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
    listed = std::move(*l);
  }
  size_t newest_listed = 0;
  for (auto& s : listed) newest_listed += s.stream_id > 20000 - 100 ? 1 : 0;
  size_t replayed = 0;
  for (uint64_t id = 20000 - 99; id <= 20000; ++id) {
    auto reader = client_of(*nodes.receiver);
    if (auto failed = read_back(reader, id, 1, true); failed.empty()) ++replayed;
    else std::printf("finished: stream %llu: %s\n", (unsigned long long)id, failed.c_str());
  }
  auto oldest = client_of(*nodes.receiver);
  std::string oldest_says = read_back(oldest, 1, 1, true);
  std::printf("finished: 20000 finished 1-byte streams (200 connections of 100): receiver +%.1f MiB (target 64), "
              "openers together +%.1f MiB, %zu listed, net-streams %.3f s (slowest of 3), newest 100: %zu listed, "
              "%zu replayed from seq 0; stream 1: \"%s\" [%s]\n",
              grown, nodes.openers_growth(), listed.size(), slowest, newest_listed, replayed,
              oldest_says.empty() ? "replayed" : oldest_says.c_str(), load().c_str());
}

void shape_tiny(const fs::path& program) {
  constexpr size_t kStreams = 200, kSends = 4096, kThreads = 8;
  Nodes nodes(program, 2);
  std::vector<std::vector<uint64_t>> ids(nodes.openers.size());
  {
    std::vector<std::thread> threads;
    for (size_t o = 0; o < nodes.openers.size(); ++o)
      threads.emplace_back([&, o] { ids[o] = open_streams(nodes, *nodes.openers[o], 1, kStreams / 2, {}, false); });
    for (auto& t : threads) t.join();
  }
  // Each thread sends to its share of the streams of one opener, a byte to each in turn.
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const size_t o = t % nodes.openers.size();
      auto client = client_of(*nodes.openers[o]);
      std::vector<uint64_t> mine;
      for (size_t i = t / nodes.openers.size(); i < ids[o].size(); i += kThreads / nodes.openers.size())
        mine.push_back(ids[o][i]);
      const uint8_t one[] = {'t'};
      for (size_t n = 0; n < kSends; ++n) {
        for (uint64_t id : mine)
          if (auto sent = client.net_stream_send(id, one, std::nullopt, false); !sent)
            die("net-stream-send: " + sent.error().message);
        // Every send above is written once this answers: a stream's next byte goes out well after this one.
        if (auto l = client.net_streams(); !l) die("net-streams: " + l.error().message);
      }
    });
  for (auto& t : threads) t.join();
  auto listed = wait_listed(nodes, kStreams, 1, false);
  // The bytes may still be on their way: read back whole before the size is taken.
  std::vector<uint64_t> streams;
  for (auto& s : listed) streams.push_back(s.stream_id);
  for (uint64_t id : streams) {
    auto reader = client_of(*nodes.receiver);
    if (auto failed = read_back(reader, id, kSends, false); !failed.empty()) die(failed);
  }
  uint64_t chunks = 0;
  auto client = client_of(*nodes.receiver);
  auto again = client.net_streams();
  if (!again) die("net-streams: " + again.error().message);
  for (auto& s : *again) chunks += s.initiated_locally ? 0 : s.next_seq;
  const double data = double(kStreams * kSends);
  const double bound = 1.25 * (data + 64.0 * double(chunks)) / kMiB + 32;
  std::printf("tiny: 200 streams of 4096 one-byte sends, read back whole: %llu chunks kept, receiver +%.1f MiB "
              "(bound %.1f MiB) [%s]\n",
              (unsigned long long)chunks, nodes.receiver_growth(), bound, load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = KIV_TEST_NODE_BIN;
  std::vector<std::string> shapes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--node" && i + 1 < argc) program = argv[++i];
    else if (arg == "open" || arg == "finished" || arg == "tiny") shapes.emplace_back(arg);
    else die("usage: kiv-bench-peermem [open] [finished] [tiny] [--node PATH]");
  }
  if (shapes.empty()) shapes = {"open", "finished", "tiny"};
  std::printf("node: %s\n", program.c_str());
  for (const auto& s : shapes) {
    if (s == "open") shape_open(program);
    if (s == "finished") shape_finished(program);
    if (s == "tiny") shape_tiny(program);
    std::fflush(stdout);
  }
  return 0;
}
