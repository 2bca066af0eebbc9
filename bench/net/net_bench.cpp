// Throughput of node-to-node streams: 100 MiB from node a to node b through the broker's network requests
// (a BrainClient sending "net-stream-send" on a, a subscribed BrainClient reading "net-stream-data" on b),
// the same bytes through two bare QUIC endpoints, the same bytes through the brokers split over 1, 2 and 16
// streams of one connection, and WAN messages carried as NDJSON lines into b's spool.
// Everything runs in one process on loopback, in a temporary KIV_HOME. The transfers run five times each,
// taking turns so that a noisy moment hits all alike; ratios are those of the medians. b's stream logs keep
// what they carry up to the host's byte budget, so the first transfers through the brokers also pay the first
// touch of that memory, which a running node paid once long ago: they run uncounted until the budget is full
// and are printed as "cold". Prints MiB/s, messages/s, "ratio broker16/broker2 R" and last
// "ratio broker/quic R". Exits 1, saying what failed, when a request fails, a transfer breaks or comes up
// short, or b's subscriber is dropped. Usage: kiv-bench-net [MiB] [wan-messages] [breakdown]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/ipc/brain_client.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/stream_budget.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/wan/funnel.hpp"
#include "kiv/wan/registry_host.hpp"
#include "kiv/wan/wan_message.hpp"
#include "median.hpp"
#include "support/temp_dir.hpp"

using kiv::bench::median;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::ipc::BrainClient;

constexpr size_t kPiece = 64 * 1024;
constexpr auto kReadLimit = 30s;  // every blocking read of a client gives up after this

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "kiv-bench-net: {}\n", what);
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x9e3779b9u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

constexpr int kRuns = 5;

double mib_per_s(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

struct Node {
  kiv::net::NetHostPtr host;
  std::string name;
};

Node start_node(const std::filesystem::path& home, std::string_view label) {
  Node n;
  n.host = must(kiv::net::start_net_host(kiv::net::NetHostConfig{}), "net host");
  n.name = fmt::format("kiv-bench-net-{}-{}.sock", ::getpid(), label);
  auto broker = must(kiv::broker::bind_broker(n.name, home / label / "effects.log", n.host), "bind broker");
  std::thread([broker] { kiv::broker::serve(broker); }).detach();
  return n;
}

BrainClient brain(const Node& n) {
  auto stream = must(kiv::ipc::connect_local(n.name), "connect");
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kReadLimit).count()), 0};
  ::setsockopt(stream.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return must(BrainClient::connect_stream(std::move(stream), 0), "hello");
}

// Polls b until a stream from `from` not in `taken` shows up there (it does with its first data): the newest
// unfinished one.
uint64_t inbound_stream(BrainClient& b, const std::string& from, const std::vector<uint64_t>& taken = {}) {
  auto deadline = Clock::now() + kReadLimit;
  while (Clock::now() < deadline) {
    uint64_t found = 0;
    for (const auto& s : must(b.net_streams(), "net-streams"))
      if (!s.initiated_locally && !s.finished && s.remote_id_hex == from &&
          std::find(taken.begin(), taken.end(), s.stream_id) == taken.end())
        found = std::max(found, s.stream_id);
    if (found != 0) return found;
    std::this_thread::sleep_for(1ms);
  }
  die("the inbound stream never showed up");
}

// A stream from a to b through the brokers: a's client, the stream id on a, b's subscribed client.
struct BrokerStream {
  BrainClient sender;
  uint64_t stream_id = 0;
  BrainClient receiver;
  uint64_t inbound_id = 0;
};

// Dials b from a and opens a stream for each of `firsts` on that one connection, each with a client of its own
// on either side; its first piece is sent at once so that b sees the stream and can subscribe.
std::vector<BrokerStream> open_broker_streams(const Node& a, const Node& b,
                                              const std::vector<std::span<const uint8_t>>& firsts) {
  BrainClient dialer = brain(a);
  auto dialed = must(dialer.net_dial(b.host->own_addr(), std::nullopt), "net-dial");
  std::vector<BrokerStream> out;
  std::vector<uint64_t> taken;
  for (const auto& first : firsts) {
    BrainClient ca = brain(a), cb = brain(b);
    auto opened = must(ca.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open");
    must(ca.net_stream_send(opened.stream_id, first, std::nullopt, false), "net-stream-send");
    uint64_t in = inbound_stream(cb, a.host->node_id_hex(), taken);
    taken.push_back(in);
    must(cb.net_stream_subscribe(in, 0), "net-stream-subscribe");
    out.push_back(BrokerStream{std::move(ca), opened.stream_id, std::move(cb), in});
  }
  return out;
}

BrokerStream open_broker_stream(const Node& a, const Node& b, std::span<const uint8_t> first) {
  return std::move(open_broker_streams(a, b, {first}).front());
}

// Reads "net-stream-data" of the stream until its end, handing each chunk to `sink`; false on a failed read.
template <class Sink>
bool drain(BrainClient& c, uint64_t stream_id, Sink&& sink) {
  for (;;) {
    auto ev = c.next_event();
    if (!ev) {
      fmt::print(stderr, "kiv-bench-net: read on b: {}\n", ev.error().message);
      return false;
    }
    if (auto* d = std::get_if<kiv::ipc::brain::NetStreamData>(&*ev); d && d->stream_id == stream_id) {
      sink(std::span<const uint8_t>(d->data));
    } else if (auto* e = std::get_if<kiv::ipc::NetStreamEof>(&*ev); e && e->stream_id == stream_id) {
      return true;
    } else if (auto* err = std::get_if<kiv::ipc::ErrorEvent>(&*ev)) {
      fmt::print(stderr, "kiv-bench-net: error on b: {}\n", err->message);
      return false;
    }
  }
}

// 100 MiB a -> b through the broker API, the last piece sent under `op_id` (unused before); returns MiB/s.
double broker_rate(const Node& a, const Node& b, const std::vector<uint8_t>& data, uint64_t op_id) {
  const auto start = Clock::now();
  auto s = open_broker_stream(a, b, std::span(data).first(kPiece));
  size_t got = 0, chunks = 0;
  bool intact = true;
  std::atomic<bool> drained{false};
  std::thread reader([&] {
    drained = drain(s.receiver, s.inbound_id, [&](std::span<const uint8_t> chunk) {
      intact = intact && got + chunk.size() <= data.size() &&
               std::memcmp(chunk.data(), data.data() + got, chunk.size()) == 0;
      got += chunk.size();
      ++chunks;
    });
  });
  for (size_t off = kPiece; off < data.size(); off += kPiece) {
    const size_t n = std::min(kPiece, data.size() - off);
    const bool last = off + n == data.size();
    must(s.sender.net_stream_send(s.stream_id, std::span(data).subspan(off, n),
                                  last ? std::optional<uint64_t>(op_id) : std::nullopt, last),
         "net-stream-send");
  }
  const auto sent = Clock::now();
  reader.join();
  const auto end = Clock::now();
  if (!drained || !intact || got != data.size())
    die(fmt::format("broker transfer broken: {} of {} bytes, intact {}", got, data.size(), intact));
  fmt::print("broker   send side done after {:.3f} s, last byte on b after {:.3f} s, {} data events on b\n",
             std::chrono::duration<double>(sent - start).count(), std::chrono::duration<double>(end - start).count(),
             chunks);
  return mib_per_s(data.size(), end - start);
}

// The bytes split over `count` streams of one connection (shares of whole pieces), each fed by a thread of its
// own and read by a client of its own. The streams are opened, each with its first piece, and the threads
// started before the clock starts; returns MiB/s of the bytes sent after. Dies when a stream comes up short
// or broken.
double broker_streams_rate(const Node& a, const Node& b, const std::vector<uint8_t>& data, size_t count) {
  const size_t share = (data.size() / count + kPiece - 1) / kPiece * kPiece;
  if (data.size() - (data.size() - 1) / share * share < 2 * kPiece) die("too few MiB for that many streams");
  std::vector<std::pair<size_t, size_t>> ranges;  // [from, to) of each stream
  std::vector<std::span<const uint8_t>> firsts;
  for (size_t from = 0; from < data.size(); from += share) {
    ranges.emplace_back(from, std::min(data.size(), from + share));
    firsts.push_back(std::span(data).subspan(from, kPiece));
  }
  auto streams = open_broker_streams(a, b, firsts);
  const size_t n = streams.size();
  std::vector<size_t> got(n, 0);
  std::vector<char> intact(n, 1), drained(n, 0);
  std::vector<std::thread> threads;
  // The threads start before the clock and wait for it, so that starting 32 of them is not counted against
  // 16 streams.
  std::latch go(1);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.wait();
      const size_t from = ranges[i].first;
      drained[i] = drain(streams[i].receiver, streams[i].inbound_id, [&](std::span<const uint8_t> chunk) {
        intact[i] = intact[i] && got[i] + chunk.size() <= ranges[i].second - from &&
                    std::memcmp(chunk.data(), data.data() + from + got[i], chunk.size()) == 0;
        got[i] += chunk.size();
      });
    });
    threads.emplace_back([&, i] {
      go.wait();
      const auto [from, to] = ranges[i];
      for (size_t off = from + kPiece; off < to; off += kPiece) {
        const size_t len = std::min(kPiece, to - off);
        must(streams[i].sender.net_stream_send(streams[i].stream_id, std::span(data).subspan(off, len), std::nullopt,
                                               off + len == to),
             "net-stream-send");
      }
    });
  }
  const auto start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  const auto end = Clock::now();
  for (size_t i = 0; i < n; ++i)
    if (!drained[i] || !intact[i] || got[i] != ranges[i].second - ranges[i].first)
      die(fmt::format("broker stream {} of {} broken: {} of {} bytes, intact {}", i + 1, n, got[i],
                      ranges[i].second - ranges[i].first, intact[i] != 0));
  return mib_per_s(data.size() - n * kPiece, end - start);
}

kiv::quic::BindOptions quic_options() {
  kiv::quic::BindOptions o;
  o.secret_key = kiv::crypto::random_array<32>();
  o.relay = kiv::quic::RelayChoice::disabled();
  o.alpns = {std::string(kiv::net::kNetAlpn)};
  o.no_mdns = true;
  o.bind_mode = kiv::quic::BindMode::loopback();
  return o;
}

using kiv::runtime::Task;

template <class T>
T run(kiv::runtime::Runtime& rt, std::function<Task<T>()> f, std::chrono::milliseconds limit = 120s) {
  auto r = kiv::runtime::block_on<T>(rt, limit, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) die("QUIC operation timed out");
  return std::move(*r);
}

// The same bytes through two bare QUIC endpoints on their own two-worker runtime; returns MiB/s.
double quic_rate(const std::vector<uint8_t>& data) {
  using namespace kiv::quic;
  auto rt = must(kiv::runtime::Runtime::start(2, kiv::net::kNetWorkerName), "runtime");
  auto ex = rt->executor();
  auto bind = [&] {
    auto ep = run<Result<Endpoint>>(*rt, [=]() { return Endpoint::bind(ex, quic_options(), TransportConfig{}); });
    if (!ep) die(fmt::format("QUIC bind: {}", ep.error().message));
    return *ep;
  };
  Endpoint a = bind(), b = bind();
  // b at its IPv4 loopback address alone: given both loopback addresses a dial races two handshakes, and b's
  // accept may take the losing one.
  EndpointAddr to = b.addr();
  std::erase_if(to.addrs, [](const SocketAddr& s) { return !s.address().is_v4(); });
  if (to.addrs.empty()) die("QUIC bind: no IPv4 loopback address");
  using Conns = std::expected<std::pair<Connection, Connection>, std::string>;
  auto conns = run<Conns>(*rt, [&]() -> Task<Conns> {
    auto c = co_await a.connect(to, std::string(kiv::net::kNetAlpn));
    if (!c) co_return std::unexpected("connect: " + c.error().message);
    auto inc = co_await b.accept();
    if (!inc) co_return std::unexpected(std::string("accept: the endpoint closed"));
    auto s = co_await inc->accept();
    if (!s) co_return std::unexpected("accept: " + s.error().message);
    co_return std::pair{*c, *s};
  });
  if (!conns) die("QUIC " + conns.error());
  auto [ca, cb] = *conns;
  const auto start = Clock::now();
  auto got = run<Result<size_t>>(*rt, [&]() -> Task<Result<size_t>> {
    auto s = co_await ca.open_stream();
    if (!s) co_return std::unexpected(s.error());
    kiv::runtime::spawn(
        co_await asio::this_coro::executor,
        [](Stream s, const std::vector<uint8_t>* data) -> Task<void> {
          for (size_t off = 0; off < data->size(); off += kPiece) {
            auto piece = std::span(*data).subspan(off, std::min(kPiece, data->size() - off));
            if (!co_await s.write_all(piece)) co_return;
          }
          (void)co_await s.finish();
        }(*s, &data),
        "bench sender");
    auto in = co_await cb.accept_stream();
    if (!in) co_return std::unexpected(in.error());
    size_t n = 0;
    for (;;) {
      auto chunk = co_await in->read_chunk(kPiece);
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) break;
      if (std::memcmp((*chunk)->data(), data.data() + n, (*chunk)->size()) != 0)
        co_return std::unexpected(QuicError{ErrorKind::Limit, "byte mismatch", 0, {}});
      n += (*chunk)->size();
    }
    co_return n;
  });
  const auto end = Clock::now();
  if (!got || *got != data.size()) die(got ? "QUIC transfer short" : got.error().message);
  std::this_thread::sleep_for(200ms);  // dropped endpoints close on their strands before the workers stop
  return mib_per_s(data.size(), end - start);
}

// WAN messages sent on a as NDJSON lines, read on b and handed to the funnel; returns messages/s spooled.
double wan_rate(const Node& a, const Node& b, size_t count) {
  const std::string agent = "bench-agent";
  auto perch = kiv::store::perch_dir(agent);
  if (!perch) die("perch dir");
  std::filesystem::create_directories(*perch);
  auto info = kiv::store::InfoJson::make(agent, "now", kiv::platform::current_pid(), "sess", "ready_agent");
  must(kiv::store::write_info(*perch, info), "info.json");
  const auto registry = kiv::wan::open_registry_host("bench-b");

  std::vector<std::string> lines;
  lines.reserve(count);
  for (size_t i = 0; i < count; ++i)
    lines.push_back(kiv::net::to_line(kiv::wan::WanMessage{agent, "orvek", fmt::format("message {} of the bench", i),
                                                          fmt::format("bench-op:{}", i)}));
  const auto start = Clock::now();
  auto s = open_broker_stream(a, b, std::span(reinterpret_cast<const uint8_t*>(lines[0].data()), lines[0].size()));
  size_t spooled = 0, other = 0;
  std::atomic<bool> drained{false};
  const std::string origin = a.host->node_id_hex();
  std::thread reader([&] {
    kiv::net::NdjsonReader<kiv::wan::WanMessage> ndjson;
    drained = drain(s.receiver, s.inbound_id, [&](std::span<const uint8_t> chunk) {
      for (const auto& msg : ndjson.push_chunk(chunk)) {
        auto outcome = kiv::wan::deliver_wan(msg, origin, kiv::store::owlery_dir(), registry);
        (outcome == kiv::wan::WanOutcome::Spooled ? spooled : other) += 1;
      }
    });
  });
  std::string batch;
  auto flush = [&](bool last) {
    must(s.sender.net_stream_send(s.stream_id, std::span(reinterpret_cast<const uint8_t*>(batch.data()), batch.size()),
                                  last ? std::optional<uint64_t>(2) : std::nullopt, last),
         "net-stream-send");
    batch.clear();
  };
  for (size_t i = 1; i < count; ++i) {
    if (batch.size() + lines[i].size() > kPiece) flush(false);
    batch += lines[i];
  }
  flush(true);
  reader.join();
  const auto end = Clock::now();
  if (!drained || spooled != count) die(fmt::format("WAN run: {} spooled, {} otherwise of {}", spooled, other, count));
  auto rows = must(kiv::store::spool_peek(*perch), "spool peek");
  fmt::print("wan      {} messages spooled ({} rows in the spool) in {:.3f} s\n", spooled, rows.size(),
             std::chrono::duration<double>(end - start).count());
  return static_cast<double>(count) / std::chrono::duration<double>(end - start).count();
}

// Where the time of one 64 KiB piece goes, each step timed alone over `rounds` pieces; microseconds a piece.
void breakdown(const Node& a, const Node& b, const std::vector<uint8_t>& data) {
  using namespace kiv;
  const size_t rounds = 400;
  auto piece = std::span(data).first(kPiece);
  auto per_piece = [&](auto&& step) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < rounds; ++i) step();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / static_cast<double>(rounds);
  };
  std::string frame;
  const double client_encode = per_piece([&] {
    auto env = ipc::envelope_new(ipc::kind::NetStreamSend,
                                 json::to_value(ipc::NetStreamSendReq{1, json::b64_encode(piece), std::nullopt, false}));
    frame = *ipc::encode_frame_body(env);
  });
  const double frame_decode = per_piece([&] { (void)ipc::decode_frame_body(frame); });
  auto env = *ipc::decode_frame_body(frame);
  const double payload_read = per_piece([&] { (void)json::from_value<ipc::NetStreamSendReq>(env.payload); });
  auto req = *json::from_value<ipc::NetStreamSendReq>(env.payload);
  const double b64_decode = per_piece([&] { (void)json::b64_decode(req.data_b64); });
  const double data_encode = per_piece([&] {
    (void)ipc::encode_frame_body(ipc::record_envelope(ipc::kind::NetStreamData,
                                                      ipc::NetStreamData{1, 0, json::b64_encode(piece)}));
  });
  fmt::print("piece    client frame encode {:.0f} us, frame decode {:.0f} us, payload read {:.0f} us, "
             "base64 decode {:.0f} us, data event encode {:.0f} us\n",
             client_encode, frame_decode, payload_read, b64_decode, data_encode);

  // The host alone, broker and clients left out: a's send_stream in a loop, b not subscribed.
  BrainClient ca = brain(a);
  auto dialed = must(ca.net_dial(b.host->own_addr(), std::nullopt), "net-dial");
  auto sid = must(a.host->open_stream(dialed.conn_id), "open_stream");
  const auto t0 = Clock::now();
  for (size_t off = 0; off < data.size(); off += kPiece)
    must(a.host->send_stream(sid, std::span(data).subspan(off, std::min(kPiece, data.size() - off)),
                             off + kPiece >= data.size()),
         "send_stream");
  const double send_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                         static_cast<double>(data.size() / kPiece);
  fmt::print("piece    host send_stream {:.0f} us ({:.1f} MiB/s, nothing subscribed on b)\n", send_us,
             mib_per_s(data.size(), Clock::now() - t0));

  // The sending broker alone: "net-stream-send" through a's broker, b not subscribed.
  auto opened = must(ca.net_stream_open(dialed.conn_id, std::nullopt), "net-stream-open");
  const auto t1 = Clock::now();
  for (size_t off = 0; off < data.size(); off += kPiece) {
    const bool last = off + kPiece >= data.size();
    must(ca.net_stream_send(opened.stream_id, std::span(data).subspan(off, std::min(kPiece, data.size() - off)),
                            last ? std::optional<uint64_t>(3) : std::nullopt, last),
         "net-stream-send");
  }
  fmt::print("piece    through a's broker only {:.0f} us ({:.1f} MiB/s, nothing subscribed on b)\n",
             std::chrono::duration<double, std::micro>(Clock::now() - t1).count() /
                 static_cast<double>(data.size() / kPiece),
             mib_per_s(data.size(), Clock::now() - t1));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const size_t messages = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  // Removed by hand before the _Exit at the end, which runs no destructors.
  auto tmp = std::make_unique<kiv::testing_support::TempDir>("kiv-bench-net");
  const std::filesystem::path dir = tmp->path();
  kiv::env_set("KIV_HOME", (dir / "home").string());
  std::filesystem::create_directories(dir / "home" / "owlery");

  const auto data = pattern(mib << 20);
  Node a = start_node(dir, "a"), b = start_node(dir, "b");
  std::vector<double> brokers, quics;
  // Each transfer's last send has an op_id of its own: a repeated one would be answered from the journal,
  // its bytes never sent (small transfers take hundreds of cold runs).
  uint64_t op_id = 10;
  for (size_t kept = 0, run = 1; kept < kiv::net::kStreamLogBytes; kept += data.size(), ++run)
    fmt::print("broker   cold run {}: {} MiB a -> b: {:.1f} MiB/s\n", run, mib, broker_rate(a, b, data, op_id++));
  for (int run = 1; run <= kRuns; ++run) {
    brokers.push_back(broker_rate(a, b, data, op_id++));
    fmt::print("broker   run {}: {} MiB a -> b: {:.1f} MiB/s\n", run, mib, brokers.back());
    quics.push_back(quic_rate(data));
    fmt::print("quic     run {}: {} MiB a -> b: {:.1f} MiB/s\n", run, mib, quics.back());
  }
  const double through_broker = median(brokers), quic_alone = median(quics);
  fmt::print("broker   median {:.1f} MiB/s\n", through_broker);
  fmt::print("quic     median {:.1f} MiB/s\n", quic_alone);
  // The same bytes split over streams, the counts taking turns within each round.
  constexpr size_t kStreamCounts[] = {1, 2, 16};
  std::vector<std::vector<double>> split(std::size(kStreamCounts));
  for (int run = 1; run <= kRuns; ++run)
    for (size_t k = 0; k < std::size(kStreamCounts); ++k) {
      split[k].push_back(broker_streams_rate(a, b, data, kStreamCounts[k]));
      fmt::print("streams  run {}: {} MiB a -> b over {} streams: {:.1f} MiB/s\n", run, mib, kStreamCounts[k],
                 split[k].back());
    }
  for (size_t k = 0; k < std::size(kStreamCounts); ++k)
    fmt::print("streams  median over {} streams {:.1f} MiB/s\n", kStreamCounts[k], median(split[k]));
  fmt::print("ratio broker16/broker2 {:.2f}\n", median(split[2]) / median(split[1]));
  const double wan = wan_rate(a, b, messages);
  fmt::print("wan      {:.0f} messages/s into the spool\n", wan);
  if (argc > 3 && std::string_view(argv[3]) == "breakdown") breakdown(a, b, data);

  for (const auto& n : {a.name, b.name})
    if (auto path = kiv::platform::local_socket_path(n)) ::unlink(path->c_str());
  tmp.reset();
  fmt::print("ratio broker/quic {:.2f}\n", through_broker / quic_alone);
  std::fflush(stdout);
  std::_Exit(0);  // the brokers' threads never stop
}
