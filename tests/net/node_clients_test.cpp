// What a client written to the protocol sees of streams and dials, with real nodes: two kiv-test-node
// processes on loopback, each driven through its broker's socket by BrainClients. A client's requests get their
// own replies; a slow subscriber gets a stream whole; a stream cut short says so at its end; a dial of a silent
// address runs on to the op bound. KIV_NODE_STREAM_MIB sets the slow subscriber's stream (16 MiB unless given).
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "kiv/ipc/brain_client.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"
#include "support/pairnet_fixture.hpp"
#include "support/eventually.hpp"
#include "support/silent_udp.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::NodeProcess;

class NodeClients : public pairnet_test::PairnetTest {
 protected:
  // A stream `from` opens on a connection it dials to the node `to`: its id, or none (the failure is reported).
  static std::optional<uint64_t> dial_and_open(ipc::BrainClient& from, const NodeProcess& to) {
    auto dialed = from.net_dial(to.addr(), std::nullopt);
    EXPECT_TRUE(dialed) << dialed.error().message;
    if (!dialed) return std::nullopt;
    auto opened = from.net_stream_open(dialed->conn_id, std::nullopt);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return std::nullopt;
    return opened->stream_id;
  }

  // Nodes "a" and "b", a client of each, and a stream a's client opened on a connection it dialed to b; none
  // when a node did not start or the dial or the open failed (reported).
  struct StreamBetweenNodes {
    ipc::BrainClient from, to;
    uint64_t stream_id = 0;
  };
  std::optional<StreamBetweenNodes> stream_between_nodes() {
    NodeProcess* a = start_node("a", false);
    NodeProcess* b = start_node("b", false);
    EXPECT_TRUE(a && b);
    if (!a || !b) return std::nullopt;
    StreamBetweenNodes out{brain(*a), brain(*b)};
    const auto id = dial_and_open(out.from, *b);
    if (!id) return std::nullopt;
    out.stream_id = *id;
    return out;
  }

  // The newest stream a peer opened to the node `to` belongs to (one with an id above `after`), as `to`'s client
  // lists it once its first bytes came.
  static std::optional<ipc::NetStreamInfo> inbound(ipc::BrainClient& to, uint64_t after = 0,
                                                   std::chrono::milliseconds limit = 30s) {
    std::optional<ipc::NetStreamInfo> found;
    testing_support::eventually(
        [&] {
          auto list = to.net_streams();
          if (!list) return false;
          for (const auto& s : *list)
            if (!s.initiated_locally && s.next_seq > 0 && s.stream_id > after &&
                (!found || s.stream_id > found->stream_id))
              found = s;
          return found.has_value();
        },
        limit);
    return found;
  }
};

// The byte at `offset` of the slow subscriber's stream.
uint8_t pattern(uint64_t offset) { return static_cast<uint8_t>((offset * 7) ^ (offset >> 13)); }

// A subscriber reading 256 KiB per 10 ms, far slower than its sender: every send of the sender succeeds and the
// subscriber gets the stream whole, in order, then its end.
TEST_F(NodeClients, ASlowSubscriberGetsTheStreamWholeWhileEverySendSucceeds) {
  size_t mib = 16;
  if (auto v = env_get("KIV_NODE_STREAM_MIB")) mib = std::strtoul(v->c_str(), nullptr, 10);
  const uint64_t total = uint64_t{mib} << 20;
  auto nodes = stream_between_nodes();
  ASSERT_TRUE(nodes);
  ipc::BrainClient &ca = nodes->from, &cb = nodes->to;
  const uint64_t stream_id = nodes->stream_id;
  constexpr size_t kPiece = 64 << 10;
  std::vector<uint8_t> piece(kPiece);
  uint64_t sent = 0;
  uint64_t op_id = 1000;
  const auto send_next = [&]() -> std::string {
    const size_t n = std::min<uint64_t>(kPiece, total - sent);
    for (size_t i = 0; i < n; ++i) piece[i] = pattern(sent + i);
    auto r = ca.net_stream_send(stream_id, std::span(piece).first(n), op_id++, sent + n == total);
    if (!r) return r.error().message;
    sent += n;
    return {};
  };
  ASSERT_EQ(send_next(), "");
  auto in = inbound(cb);
  ASSERT_TRUE(in);
  ASSERT_TRUE(cb.net_stream_subscribe(in->stream_id, 0));

  auto reading = std::async(std::launch::async, [&]() -> std::string {
    uint64_t got = 0, since_pause = 0, next_seq = 0;
    for (;;) {
      auto ev = cb.next_event();
      if (!ev) return "read: " + ev.error().message;
      if (auto* d = std::get_if<ipc::brain::NetStreamData>(&*ev)) {
        if (d->seq != next_seq) return fmt::format("seq {} where {} was next", d->seq, next_seq);
        ++next_seq;
        for (size_t i = 0; i < d->data.size(); ++i)
          if (d->data[i] != pattern(got + i)) return fmt::format("byte {} differs", got + i);
        got += d->data.size();
        since_pause += d->data.size();
        if (since_pause >= (256 << 10)) {
          since_pause = 0;
          std::this_thread::sleep_for(10ms);
        }
      } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&*ev)) {
        if (got != total) return fmt::format("the end after {} of {} bytes", got, total);
        if (eof->next_seq != next_seq || eof->cut) return "an end that does not match the stream";
        return {};
      } else if (auto* err = std::get_if<ipc::ErrorEvent>(&*ev)) {
        return "error: " + err->message;
      }
    }
  });
  const auto started = Clock::now();
  std::string failed;
  while (sent < total && failed.empty()) failed = send_next();
  const std::chrono::duration<double> sending = Clock::now() - started;
  EXPECT_EQ(failed, "") << "a send failed after " << sent << " bytes";
  ASSERT_EQ(reading.wait_for(300s), std::future_status::ready);
  const std::chrono::duration<double> took = Clock::now() - started;
  EXPECT_EQ(reading.get(), "");
  std::printf("[ nodes    ] %zu MiB to a subscriber reading 256 KiB per 10 ms: every send succeeded (%.1f s), "
              "the stream whole with its end after %.1f s\n",
              mib, sending.count(), took.count());
}

// A client whose subscription another client replaced gets its own reply to its next request, every time.
TEST_F(NodeClients, AReplacedSubscriberGetsItsOwnReplies) {
  NodeProcess* a = start_node("a", false);
  NodeProcess* b = start_node("b", false);
  ASSERT_TRUE(a && b);
  auto ca = brain(*a), older = brain(*b), newer = brain(*b);
  const auto stream_id = dial_and_open(ca, *b);
  ASSERT_TRUE(stream_id);
  const std::vector<uint8_t> bytes(4096, 'r');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(ca.net_stream_send(*stream_id, bytes, std::nullopt, false));
  auto in = inbound(older);
  ASSERT_TRUE(in);
  constexpr uint64_t kPastTheEnd = uint64_t{1} << 40;
  int answered = 0;
  for (int round = 0; round < 10; ++round) {
    // From past the end: live data only, so no replay can still be on its way when a reply is read.
    ASSERT_TRUE(older.net_stream_subscribe(in->stream_id, kPastTheEnd));
    ASSERT_TRUE(older.net_status());
    ASSERT_TRUE(newer.net_stream_subscribe(in->stream_id, kPastTheEnd));
    ASSERT_TRUE(newer.net_status());
    auto status = older.net_status();
    EXPECT_TRUE(status) << status.error().message;
    answered += status.has_value();
  }
  std::printf("[ nodes    ] a replaced subscriber's next request got its own reply %d of 10\n", answered);
  EXPECT_EQ(answered, 10);
}

// A stream whose opener went away before finishing it ends with its end saying so; one finished does not.
TEST_F(NodeClients, AStreamWhoseOpenerWentAwayEndsSayingSo) {
  NodeProcess* b = start_node("b", false);
  ASSERT_TRUE(b);
  auto cb = brain(*b);
  uint64_t before = 0;
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "its opener went away");
    NodeProcess* a = start_node(finish ? "a-finishes" : "a-goes", false);
    ASSERT_TRUE(a);
    auto ca = brain(*a);
    const auto stream_id = dial_and_open(ca, *b);
    ASSERT_TRUE(stream_id);
    const std::vector<uint8_t> bytes(1000, 'g');
    auto sent = ca.net_stream_send(*stream_id, bytes, 1, finish);
    ASSERT_TRUE(sent) << sent.error().message;
    auto in = inbound(cb, before);
    ASSERT_TRUE(in);
    before = in->stream_id;
    ASSERT_TRUE(cb.net_stream_subscribe(in->stream_id, 0));
    if (!finish) {
      ASSERT_EQ(::kill(a->pid(), SIGTERM), 0);
    }
    std::optional<ipc::NetStreamEof> end;
    uint64_t got = 0;
    while (!end) {
      auto ev = cb.next_event();
      ASSERT_TRUE(ev) << ev.error().message;
      if (auto* d = std::get_if<ipc::brain::NetStreamData>(&*ev); d && d->stream_id == in->stream_id)
        got += d->data.size();
      if (auto* e = std::get_if<ipc::NetStreamEof>(&*ev); e && e->stream_id == in->stream_id) end = *e;
      ASSERT_FALSE(std::holds_alternative<ipc::ErrorEvent>(*ev));
    }
    EXPECT_EQ(got, bytes.size());
    std::printf("[ nodes    ] %s: its end %s\n", finish ? "finished" : "its opener went away",
                json::write_compact(json::to_value(*end)).value_or("?").c_str());
    EXPECT_EQ(end->cut, finish ? std::nullopt : std::optional<std::string>("connection-lost"));
    auto listed = cb.net_streams();
    ASSERT_TRUE(listed);
    for (const auto& s : *listed)
      if (s.stream_id == in->stream_id) {
        EXPECT_EQ(s.cut, end->cut);
      }
  }
}

// A subscribe from 0 to a finished stream whose first chunks went (it carried more than the node's 256 MiB
// budget for logs) gets the kept chunks from the oldest, in order, then the end: no "error".
TEST_F(NodeClients, ASubscribeFromAGoneSeqGetsTheKeptChunksThenTheEnd) {
  auto nodes = stream_between_nodes();
  ASSERT_TRUE(nodes);
  ipc::BrainClient &ca = nodes->from, &cb = nodes->to;
  const uint64_t stream_id = nodes->stream_id;
  constexpr size_t kPieces = 272 * 4;  // 272 MiB in 256 KiB pieces
  const std::vector<uint8_t> piece(256 << 10, 'g');
  for (size_t i = 0; i < kPieces; ++i) {
    auto r = ca.net_stream_send(stream_id, piece, i + 1 == kPieces ? std::optional<uint64_t>(1) : std::nullopt,
                                i + 1 == kPieces);
    ASSERT_TRUE(r) << i << ": " << r.error().message;
  }
  std::optional<ipc::NetStreamInfo> in;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        in = inbound(cb);
        return in && in->finished;
      },
      60s));
  ASSERT_TRUE(cb.net_stream_subscribe(in->stream_id, 0));
  // Read as frames: the client's own sequence check would stop at the jump from 0, as it should.
  std::optional<uint64_t> first, last;
  for (;;) {
    auto frame = cb.recv_frame(std::nullopt);
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_NE(frame->kind, "error") << json::write_compact(frame->payload).value_or("?");
    if (frame->kind == "net-stream-data") {
      const uint64_t seq = frame->payload.at("seq").get<uint64_t>();
      if (!first) first = seq;
      ASSERT_TRUE(!last || seq == *last + 1) << seq;
      last = seq;
    } else if (frame->kind == "net-stream-eof") {
      EXPECT_EQ(frame->payload.dump(), fmt::format(R"({{"stream_id":{},"next_seq":{}}})", in->stream_id, in->next_seq));
      break;
    }
  }
  ASSERT_TRUE(first && last);
  std::printf("[ nodes    ] a subscribe from 0 to a stream of %zu MiB whose first chunks went: seq %llu to %llu, "
              "then its end\n",
              kPieces / 4, static_cast<unsigned long long>(*first), static_cast<unsigned long long>(*last));
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(*last + 1, in->next_seq);
}

// A dial of an address where nothing answers runs on to the node's op bound (10 s) and fails with its text.
TEST_F(NodeClients, ADialOfASilentAddressFailsAtTheOpBound) {
  testing_support::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);
  NodeProcess* a = start_node("a", false);
  NodeProcess* b = start_node("b", false);
  ASSERT_TRUE(a && b);
  auto ca = brain(*a);
  json::Value target = b->addr();
  target["addrs"] = json::Value::array({fmt::format("127.0.0.1:{}", silent.port())});
  const auto started = Clock::now();
  auto dialed = ca.net_dial(target, std::nullopt);
  const std::chrono::duration<double> took = Clock::now() - started;
  ASSERT_FALSE(dialed);
  std::printf("[ nodes    ] a dial of a silent address failed after %.2f s: %s\n", took.count(),
              dialed.error().message.c_str());
  EXPECT_EQ(dialed.error().message,
            "broker QUIC op exceeded the 10s bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
  EXPECT_GE(took, 10s);
  EXPECT_TRUE(ca.net_status()) << "the client is still served";
}

}  // namespace
}  // namespace kiv::net
