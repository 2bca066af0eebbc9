// What a host's stream logs hold resident against what their byte budget counts: whatever the number of
// streams and the size of their chunks, the process grows by at most 1.25 times the bytes kept plus 32 MiB,
// and data that fits the budget by its bytes is kept whole; tiny chunks cost about their records; idle open
// streams hold no read buffer, and finished streams past the kept number leave with their logs. Measured on
// the resident size of the process holding them: this one for the logs alone and for a host whose senders
// are nodes of their own, else a kiv-test-node that streams from several senders are left open on.
// The cases hold hundreds of MiB, so CTest runs them alone (RUN_SERIAL, see CMakeLists.txt).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/stream_log.hpp"
#include "support/pairnet_fixture.hpp"
#include "support/loopback_quic.hpp"
#include "support/sanitized.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing_support::NodeProcess;
using testing_support::sanitized;

constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;

// A "Name:   N kB" line of a /proc file of a process, in bytes (0 when unreadable).
size_t proc_kb(const std::string& pid, const char* file, std::string_view name) {
  std::ifstream in("/proc/" + pid + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name)) return std::stoull(line.substr(name.size())) * kKiB;
  return 0;
}

size_t resident_of(const std::string& pid) { return proc_kb(pid, "status", "VmRSS:"); }


std::string within_bound(size_t grown, size_t held) {
  const size_t bound = held + held / 4 + 32 * kMiB;
  if (grown <= bound) return {};
  return fmt::format("grew by {:.1f} MiB holding {:.1f} MiB (bound {:.1f} MiB)", double(grown) / kMiB,
                     double(held) / kMiB, double(bound) / kMiB);
}

// Streams each brought `bytes` in chunks of `chunk` (the last one shorter), the streams taking turns chunk by
// chunk as a host's readers do.
struct MemoryCase {
  const char* name;
  size_t streams;
  size_t bytes;
  size_t chunk;
};

TEST(StreamLogMemory, AHostHoldsAboutWhatItsBudgetCounts) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's own memory hides the logs'";
  const MemoryCase cases[] = {
      {"one stream far past the budget", 1, 320 * kMiB, 64 * kKiB},
      {"eight streams far past the budget", 8, 320 * kMiB, 64 * kKiB},
      {"128 streams past the budget together", 128, 4 * kMiB, 64 * kKiB},
      {"200 streams just past packing", 200, 520 * kKiB, 64 * kKiB},
      {"400 streams just past packing", 400, 520 * kKiB, 64 * kKiB},
      {"small chunks", 100, 2 * kMiB, 2000},
  };
  const std::vector<uint8_t> piece(64 * kKiB, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::malloc_trim(0);
    const size_t before = resident_of("self");
    auto budget = std::make_shared<StreamLogBudget>();
    std::vector<std::shared_ptr<StreamLog>> logs;
    for (size_t i = 0; i < c.streams; ++i)
      logs.push_back(std::make_shared<StreamLog>(i + 1, kStreamLogCapacity, budget));
    size_t chunks = 0;
    for (size_t at = 0; at < c.bytes; at += c.chunk, ++chunks)
      for (auto& log : logs) log->append(std::span(piece).first(std::min(c.chunk, c.bytes - at)));
    const size_t grown = resident_of("self") - before;
    const size_t held = budget->data_held();
    std::printf("[ memory   ] %s: %.1f MiB held, resident +%.1f MiB\n", c.name, double(held) / kMiB,
                double(grown) / kMiB);
    EXPECT_LE(budget->held(), budget->limit());
    if (c.streams * c.bytes <= budget->limit()) {
      EXPECT_EQ(held, c.streams * c.bytes) << "data within the budget was dropped";
      for (const auto& log : logs) EXPECT_EQ(log->kept().first.size(), chunks);
    }
    EXPECT_EQ(within_bound(grown, held), "");
  }
}

// Opens `streams` streams to `target` and sends `bytes` on each, leaving them open unless `finish`; what
// failed, if anything.
std::string send_streams(NetHost& host, const quic::EndpointAddr& target, size_t streams, size_t bytes,
                         bool finish = false) {
  auto dial = host.dial_peer(target);
  if (!dial) return "dial: " + dial.error().message;
  const std::vector<uint8_t> piece(64 * kKiB, 's');
  for (size_t i = 0; i < streams; ++i) {
    auto stream = host.open_stream(dial->first);
    if (!stream) return "open: " + stream.error().message;
    for (size_t at = 0; at < bytes; at += piece.size()) {
      const size_t n = std::min(piece.size(), bytes - at);
      if (auto sent = host.send_stream(*stream, std::span(piece).first(n), finish && at + n == bytes); !sent)
        return "send: " + sent.error().message;
    }
  }
  return {};
}

// `senders` hosts of this process, each opening `streams` streams of `bytes` to `target` at once, left open;
// the hosts, once every one has sent (a failure is the test's).
std::vector<NetHostPtr> send_from_hosts(size_t senders, const quic::EndpointAddr& target, size_t streams,
                                        size_t bytes) {
  std::vector<NetHostPtr> hosts;
  for (size_t s = 0; s < senders; ++s) {
    auto host = start_net_host(NetHostConfig{});
    EXPECT_TRUE(host) << host.error().message;
    if (!host) return {};
    hosts.push_back(*host);
  }
  std::vector<std::string> failures(senders);
  std::vector<std::thread> threads;
  for (size_t s = 0; s < senders; ++s)
    threads.emplace_back([&, s] { failures[s] = send_streams(*hosts[s], target, streams, bytes); });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  return hosts;
}

// Chunks of a byte or a few, as a peer that sends byte by byte brings them: each costs about its record, and
// the budget, which charges that, bounds them; the process grows by at most 1.25 times their bytes and 64 B
// each, plus 32 MiB, and within that bound of the budget's limit.
struct TinyCase {
  const char* name;
  size_t streams;
  size_t chunks;  // per stream
  size_t limit;
};

TEST(StreamLogMemory, TinyChunksCostAboutTheirRecords) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's own memory hides the logs'";
  constexpr size_t kPerChunk = 64;
  const TinyCase cases[] = {
      {"200 streams of 4096 one-byte chunks", 200, 4096, kStreamLogBytes},
      {"tiny chunks far past a small budget", 400, 4096, 16 * kMiB},
  };
  const uint8_t one[] = {'t'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::malloc_trim(0);
    const size_t before = resident_of("self");
    auto budget = std::make_shared<StreamLogBudget>(c.limit);
    std::vector<std::shared_ptr<StreamLog>> logs;
    for (size_t i = 0; i < c.streams; ++i)
      logs.push_back(std::make_shared<StreamLog>(i + 1, kStreamLogCapacity, budget));
    for (size_t n = 0; n < c.chunks; ++n)
      for (auto& log : logs) log->append(std::span(one));
    const size_t grown = resident_of("self") - before;
    size_t kept = 0;
    for (const auto& log : logs) kept += log->kept().first.size();
    const size_t data = budget->data_held();
    std::printf("[ memory   ] %s: %zu chunks kept of %zu, %.1f MiB charged, resident +%.1f MiB\n", c.name, kept,
                c.streams * c.chunks, double(budget->held()) / kMiB, double(grown) / kMiB);
    EXPECT_LE(budget->held(), c.limit);
    EXPECT_EQ(data, kept);
    EXPECT_EQ(within_bound(grown, data + kPerChunk * kept), "");
    EXPECT_EQ(within_bound(grown, c.limit), "");
  }
}

class NodeStreamMemory : public pairnet_test::PairnetTest {};

// 1,000 streams holding a byte each, left open over ten connections: a stream waiting for its next byte holds
// no read buffer, so the node grows by a few KiB a stream (it grew by 64 KiB more each when every reader kept
// a buffer of the largest chunk).
TEST_F(NodeStreamMemory, IdleOpenStreamsHoldNoReadBuffer) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's own memory hides the node's";
  constexpr size_t kSenders = 10, kStreamsEach = 100, kPerStream = 16 * kKiB;
  NodeProcess* node = start_node("receiver", false);
  ASSERT_NE(node, nullptr);
  const std::string pid = std::to_string(node->pid());
  const size_t before = resident_of(pid);
  ASSERT_GT(before, 0u);
  const auto target = testing_support::loopback_target(node->addr());
  ASSERT_TRUE(target) << target.error();
  ASSERT_FALSE(target->addrs.empty());

  auto senders = send_from_hosts(kSenders, *target, kStreamsEach, 1);
  ASSERT_FALSE(HasFailure());
  size_t arrived = 0;
  ASSERT_TRUE(testing_support::eventually([&] {
    auto listed = brain(*node).net_streams();
    arrived = 0;
    if (listed)
      for (const auto& s : *listed) arrived += !s.initiated_locally && s.next_seq == 1 ? 1 : 0;
    return arrived == kSenders * kStreamsEach;
  })) << arrived << " streams brought their byte";
  const size_t grown = resident_of(pid) - before;
  const size_t bound = kSenders * kStreamsEach * kPerStream + 8 * kMiB;
  std::printf("[ memory   ] node: %zu idle open streams, resident +%.1f MiB (%.1f KiB a stream; bound %.1f MiB)\n",
              arrived, double(grown) / kMiB, double(grown) / kKiB / double(arrived), double(bound) / kMiB);
  EXPECT_LE(grown, bound);
}

// 200 streams of 520 KiB from four senders (a connection opens at most 100 streams at once), left open with
// nobody subscribed, into a node's 256 MiB budget: every byte is kept, and the node grows by about that much.
// The kept data is read back (one subscriber at a time, each let go of before the next) before the node's
// size is taken, so every byte has arrived by then.
TEST_F(NodeStreamMemory, StreamsLeftOpenCostTheNodeAboutTheirBytes) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's own memory hides the logs'";
  constexpr size_t kSenders = 4, kStreamsEach = 50, kBytes = 520 * kKiB;
  NodeProcess* node = start_node("receiver", false);
  ASSERT_NE(node, nullptr);
  const std::string pid = std::to_string(node->pid());
  const size_t before = resident_of(pid);
  ASSERT_GT(before, 0u);
  auto target = testing_support::loopback_target(node->addr());
  ASSERT_TRUE(target) << target.error();
  ASSERT_FALSE(target->addrs.empty());

  auto senders = send_from_hosts(kSenders, *target, kStreamsEach, kBytes);
  ASSERT_FALSE(HasFailure());

  std::vector<uint64_t> streams;
  ASSERT_TRUE(testing_support::eventually([&] {
    auto listed = brain(*node).net_streams();
    streams.clear();
    if (listed)
      for (const auto& s : *listed)
        if (!s.initiated_locally) streams.push_back(s.stream_id);
    return streams.size() == kSenders * kStreamsEach;
  })) << streams.size() << " streams arrived";
  std::printf("[ memory   ] node: resident %.1f MiB once the streams are there (%.1f MiB in huge pages)\n",
              double(resident_of(pid)) / kMiB, double(proc_kb(pid, "smaps_rollup", "AnonHugePages:")) / kMiB);
  for (uint64_t id : streams) {
    auto client = brain(*node);
    ASSERT_TRUE(client.net_stream_subscribe(id, 0)) << id;
    size_t got = 0;
    uint64_t next_seq = 0;
    while (got < kBytes) {
      auto event = client.read_event(30s);
      ASSERT_TRUE(event) << "stream " << id << " after " << got << " bytes: " << event.error().message;
      if (auto* data = std::get_if<ipc::brain::NetStreamData>(&*event); data && data->stream_id == id) {
        ASSERT_EQ(data->seq, next_seq++) << "stream " << id << " did not keep its oldest chunks";
        got += data->data.size();
      }
    }
    EXPECT_EQ(got, kBytes) << id;
  }
  const size_t grown = resident_of(pid) - before;
  const size_t held = kSenders * kStreamsEach * kBytes;
  std::printf("[ memory   ] node: %.1f MiB kept, resident %.1f -> %.1f MiB (%.1f MiB in huge pages)\n",
              double(held) / kMiB, double(before) / kMiB, double(before + grown) / kMiB,
              double(proc_kb(pid, "smaps_rollup", "AnonHugePages:")) / kMiB);
  EXPECT_EQ(within_bound(grown, held), "");
}

// Streams that finished with 256 KiB each, ten times the finished streams a host keeps: the oldest without
// a subscriber leave with their logs, so the host holds the newest ones' bytes, not all; a subscribed one
// stays, the newest replays whole, and a dropped one answers why it is gone. The senders are nodes of their
// own, so that this process holds the receiving host alone.
TEST_F(NodeStreamMemory, AHostKeepsItsNewestFinishedStreams) {
  if (sanitized()) GTEST_SKIP() << "a sanitizer's own memory hides the logs'";
  constexpr size_t kKept = 100, kSenders = 2, kConnsEach = 5, kStreamsEach = 100, kBytes = 256 * kKiB;
  NetHostConfig config;
  config.finished_streams_kept = kKept;
  auto started = start_net_host(std::move(config));
  ASSERT_TRUE(started) << started.error().message;
  NetHost& receiver = **started;
  std::vector<NodeProcess*> senders;
  for (size_t s = 0; s < kSenders; ++s) {
    senders.push_back(start_node(fmt::format("sender{}", s), false));
    ASSERT_NE(senders.back(), nullptr);
  }
  ::malloc_trim(0);
  const size_t before = resident_of("self");
  const std::vector<uint8_t> bytes(kBytes, 'f');
  // `conns` connections of `streams` streams each from `sender`, each stream finished with its bytes.
  auto send_finished = [&](NodeProcess& sender, size_t conns, size_t streams) -> std::string {
    auto client = brain(sender);
    for (size_t c = 0; c < conns; ++c) {
      auto dialed = client.net_dial(receiver.own_addr(), std::nullopt);
      if (!dialed) return "dial: " + dialed.error().message;
      for (size_t i = 0; i < streams; ++i) {
        auto opened = client.net_stream_open(dialed->conn_id, std::nullopt);
        if (!opened) return "open: " + opened.error().message;
        if (auto sent = client.net_stream_send(opened->stream_id, bytes, std::nullopt, true); !sent)
          return "send: " + sent.error().message;
      }
    }
    return {};
  };

  // The first stream, with a subscriber that has yet to read it (its 256 KiB do not fit the socket's buffer),
  // is kept whatever comes after.
  ASSERT_EQ(send_finished(*senders[0], 1, 1), "");
  ASSERT_TRUE(testing_support::eventually([&] { return receiver.list_streams().size() == 1; }));
  const uint64_t first = receiver.list_streams().front().stream_id;
  FrameSink watcher(FrameSink::Reading::Later);
  ASSERT_TRUE(receiver.subscribe_stream(first, watcher.writer, 0));

  std::vector<std::string> failures(kSenders);
  std::vector<std::thread> threads;
  for (size_t s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] { failures[s] = send_finished(*senders[s], kConnsEach, kStreamsEach); });
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ASSERT_EQ(f, "");
  // The streams are numbered as they come: the last of them is the highest.
  const uint64_t last = first + kSenders * kConnsEach * kStreamsEach;
  std::vector<ipc::NetStreamInfo> listed;
  ASSERT_TRUE(testing_support::eventually([&] {
    listed = receiver.list_streams();
    return std::ranges::any_of(listed, [&](const auto& s) { return s.stream_id == last && s.finished; });
  })) << "the last stream did not finish";
  ::malloc_trim(0);
  const size_t grown = resident_of("self") - before;
  std::printf("[ memory   ] %zu finished streams of 256 KiB, %zu listed: resident +%.1f MiB\n",
              kSenders * kConnsEach * kStreamsEach + 1, listed.size(), double(grown) / kMiB);
  EXPECT_EQ(within_bound(grown, (kKept + 1) * kBytes), "");
  // The last one to finish may still be on its way to the finished ones.
  EXPECT_TRUE(testing_support::eventually([&] {
    listed = receiver.list_streams();
    return size_t(std::ranges::count_if(listed, [](const auto& s) { return s.finished; })) <= kKept + 1;
  })) << listed.size() << " streams listed";
  EXPECT_TRUE(std::ranges::any_of(listed, [&](const auto& s) { return s.stream_id == first; }))
      << "a subscribed stream was dropped";

  FrameSink late;
  ASSERT_TRUE(receiver.subscribe_stream(last, late.writer, 0));
  size_t got = 0;
  for (const auto& f : late.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; }))
    if (f.kind == "net-stream-data") got += json::b64_decode(f.payload.at("data_b64").get<std::string>())->size();
  EXPECT_EQ(got, kBytes) << "the newest stream did not replay whole";
  const uint64_t dropped = first + 1;
  auto refused = receiver.subscribe_stream(dropped, late.writer, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, dropped_stream_text(dropped, kKept));
}

}  // namespace
}  // namespace kiv::net
