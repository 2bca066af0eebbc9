// Network requests of a broker bound with a network host, driven through a real BrainClient against two
// brokers on loopback, each with its own host and its own effect journal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback_quic.hpp"
#include "support/silent_udp.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_runtime.hpp"

#include "kiv/base/env.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/ipc/brain_client.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/testing/impaired_host.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/quic/testing/impair.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc::BrainClient;
using ipc::BrainEvent;

constexpr std::string_view kDialGone =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id";
constexpr std::string_view kOpenGone =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";

std::span<const uint8_t> bytes_view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A BrainClient whose reads give up after `limit` (SO_RCVTIMEO), and the descriptor under it.
struct Brain {
  BrainClient client;
  int fd = -1;
};

// A broker with its host, serving on a detached thread under its own socket name.
struct Node {
  net::NetHostPtr host;
  SessionBrokerPtr broker;
  std::string name;
};

// What a stream subscription delivered until its end (or the deadline).
struct Received {
  std::string bytes;
  std::vector<uint64_t> seqs;
  std::optional<uint64_t> eof_next_seq;
  std::string failure;
};

class NetRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("KIV_HOME", (dir_ / "home").string());
    std::filesystem::create_directories(dir_ / "home" / "owlery");
    quiet_.emplace();
  }

  void TearDown() override {
    for (const auto& name : names_)
      if (auto path = platform::local_socket_path(name)) ::unlink(path->c_str());
    quiet_.reset();
  }

  static net::NetHostPtr new_host() {
    auto host = net::start_net_host(net::NetHostConfig{});
    EXPECT_TRUE(host) << host.error().message;
    return host ? *host : nullptr;
  }

  // A broker on `journal`'s effects.log (kept across re-binds) with `host`, or a fresh host.
  Node node(std::string_view journal, net::NetHostPtr host = nullptr) {
    static std::atomic<int> counter{0};
    Node n;
    n.host = host ? host : new_host();
    n.name = fmt::format("kiv-netreq-{}-{}.sock", ::getpid(), counter.fetch_add(1));
    names_.push_back(n.name);
    auto b = bind_broker(n.name, dir_ / journal / "effects.log", n.host);
    EXPECT_TRUE(b) << b.error().message;
    if (!b) return n;
    n.broker = *b;
    std::thread([b = *b] { serve(b); }).detach();
    return n;
  }

  static Brain brain(const Node& n, std::chrono::milliseconds limit = 30s) {
    auto stream = ipc::connect_local(n.name);
    EXPECT_TRUE(stream) << stream.error().message;
    int fd = stream->native_handle();
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    auto c = BrainClient::connect_stream(std::move(*stream), 1);
    EXPECT_TRUE(c) << c.error().message;
    return Brain{std::move(*c), fd};
  }

  static json::Value addr_of(const Node& n) { return n.host->own_addr(); }

  // Dials `to` from the client's node and opens a stream on that connection, neither under an op_id.
  static IoResult<ipc::NetStreamOpened> dial_and_open(Brain& c, const Node& to) {
    auto dialed = c.client.net_dial(addr_of(to), std::nullopt);
    if (!dialed) return std::unexpected(dialed.error());
    return c.client.net_stream_open(dialed->conn_id, std::nullopt);
  }

  // The error text a request gets back, or a marker when it succeeded.
  template <class T>
  static std::string error_of(const IoResult<T>& r) {
    return r ? std::string("<succeeded>") : r.error().message;
  }

  // The first stream that the other end (`from`, or any) opened, polled through `b` until it shows up.
  static std::optional<ipc::NetStreamInfo> inbound_stream(Brain& b, std::string_view from = {},
                                                          std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto list = b.client.net_streams();
      if (!list) return std::nullopt;
      for (const auto& s : *list)
        if (!s.initiated_locally && (from.empty() || s.remote_id_hex == from)) return s;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Reads data events of `stream_id` until its "net-stream-eof" (or the deadline, or `want` bytes).
  static Received read_stream(Brain& b, uint64_t stream_id, std::chrono::milliseconds limit = 30s,
                              size_t want = SIZE_MAX) {
    Received got;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !got.eof_next_seq && got.bytes.size() < want) {
      auto ev = b.client.next_event();
      if (!ev) {
        got.failure = ev.error().message;
        break;
      }
      if (auto* d = std::get_if<ipc::brain::NetStreamData>(&*ev); d && d->stream_id == stream_id) {
        got.bytes.append(d->data.begin(), d->data.end());
        got.seqs.push_back(d->seq);
      } else if (auto* e = std::get_if<ipc::NetStreamEof>(&*ev); e && e->stream_id == stream_id) {
        got.eof_next_seq = e->next_seq;
      } else if (auto* err = std::get_if<ipc::ErrorEvent>(&*ev)) {
        got.failure = err->message;
        break;
      }
    }
    return got;
  }

  // True when the broker has let go of every hold on this client's socket: after our half-close the broker's
  // side closes and the read sees the end instead of timing out.
  static bool released_after_half_close(Brain& b) {
    ::shutdown(b.fd, SHUT_WR);
    for (int i = 0; i < 100; ++i) {
      auto ev = b.client.next_event();
      if (!ev) return ev.error().kind == IoKind::UnexpectedEof || ev.error().kind == IoKind::ConnectionReset;
    }
    return false;
  }

  testing_support::TempDir tmp_{"kiv-netreq"};
  std::filesystem::path dir_ = tmp_.path();
  // The brokers' diagnostics, kept off the test's output.
  std::optional<testing_support::StderrCapture> quiet_;
  std::vector<std::string> names_;
};

TEST_F(NetRequestsTest, StatusOfAHostBoundBrokerCountsItsConnections) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a), cb = brain(b);
  auto st = ca.client.net_status();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(st->enabled);
  EXPECT_EQ(st->node_id_hex, a.host->node_id_hex());
  EXPECT_EQ(st->addr, a.host->own_addr());
  EXPECT_EQ(st->addr["id"], a.host->node_id_hex());
  EXPECT_EQ(st->conn_count, 0u);

  ASSERT_TRUE(ca.client.net_dial(addr_of(b), std::nullopt));
  ASSERT_TRUE(ca.client.send_request(ipc::kind::NetDialLoopback, nullptr));
  st = ca.client.net_status();  // the "net-dialed" of the loopback dial is read past
  ASSERT_TRUE(st);
  EXPECT_EQ(st->conn_count, 2u);  // the peer and the loopback connection
  auto deadline = Clock::now() + 30s;
  uint64_t seen = 0;
  while (Clock::now() < deadline) {
    auto sb = cb.client.net_status();
    ASSERT_TRUE(sb);
    if ((seen = sb->conn_count) == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, 1u);
}

TEST_F(NetRequestsTest, RepeatedOpIdsOnOneBrokerAnswerTheFirstResultWithoutRedoingIt) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a), cb = brain(b);

  auto d1 = ca.client.net_dial(addr_of(b), 1);
  ASSERT_TRUE(d1) << d1.error().message;
  EXPECT_TRUE(d1->applied_now);
  EXPECT_EQ(d1->op_id, 1u);
  EXPECT_EQ(d1->remote_id_hex, b.host->node_id_hex());
  EXPECT_EQ(d1->remote_addr["id"], b.host->node_id_hex());
  auto d2 = ca.client.net_dial(addr_of(b), 1);
  ASSERT_TRUE(d2) << d2.error().message;
  EXPECT_FALSE(d2->applied_now);
  EXPECT_EQ(d2->conn_id, d1->conn_id);
  EXPECT_EQ(d2->op_id, 1u);
  EXPECT_EQ(d2->remote_id_hex, d1->remote_id_hex);
  EXPECT_EQ(a.host->conn_count(), 1u);

  auto o1 = ca.client.net_stream_open(d1->conn_id, 2);
  ASSERT_TRUE(o1) << o1.error().message;
  EXPECT_TRUE(o1->applied_now);
  auto o2 = ca.client.net_stream_open(d1->conn_id, 2);
  ASSERT_TRUE(o2) << o2.error().message;
  EXPECT_FALSE(o2->applied_now);
  EXPECT_EQ(o2->stream_id, o1->stream_id);
  EXPECT_EQ(o2->conn_id, d1->conn_id);
  EXPECT_EQ(a.host->list_streams().size(), 1u);

  struct Send {
    std::string_view data;
    std::optional<uint64_t> op_id;
    bool finish;
    std::optional<bool> applied_now;  // none: no "net-sent" expected
  };
  const Send sends[] = {
      {"hello ", 3, false, true},
      {"hello ", 3, false, false},
      {"world", std::nullopt, false, std::nullopt},
      {"!", 4, true, true},
      {"!", 4, true, false},
  };
  for (const auto& s : sends) {
    auto r = ca.client.net_stream_send(o1->stream_id, bytes_view(s.data), s.op_id, s.finish);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->has_value(), s.applied_now.has_value());
    if (!*r) continue;
    EXPECT_EQ((*r)->applied_now, *s.applied_now) << "op " << *s.op_id;
    EXPECT_EQ((*r)->stream_id, o1->stream_id);
    EXPECT_EQ((*r)->op_id, *s.op_id);
  }
  // One op_id space: a dial under the send's op_id finds the op applied and no dial recorded.
  EXPECT_EQ(error_of(ca.client.net_dial(addr_of(b), 3)), kDialGone);
  EXPECT_EQ(a.host->conn_count(), 1u);

  auto in = inbound_stream(cb);
  ASSERT_TRUE(in);
  ASSERT_TRUE(cb.client.net_stream_subscribe(in->stream_id, 0));
  auto got = read_stream(cb, in->stream_id);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.bytes, "hello world!");
  ASSERT_TRUE(got.eof_next_seq);
  EXPECT_EQ(*got.eof_next_seq, got.seqs.size());
}

// Two clients send one op_id at the same moment, each piece big enough to be still going out when the other
// arrives (the sender's path loses datagrams, so a piece takes a while): the second waits for the first and is
// answered as its repeat, so the peer gets the bytes once.
TEST_F(NetRequestsTest, OneOpIdSentByTwoClientsAtOnceGoesOutOnce) {
  auto lossy = net::testing::start_net_host_sending(
      net::NetHostConfig{}, std::make_shared<quic::testing::Impairer>(quic::testing::Impairment{.drop = 0.03}));
  ASSERT_TRUE(lossy) << lossy.error().message;
  Node a = node("a", *lossy), b = node("b");
  Brain c1 = brain(a), c2 = brain(a), cb = brain(b);
  auto opened = dial_and_open(c1, b);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(c1.client.net_stream_send(opened->stream_id, bytes_view("start;"), std::nullopt, false));
  auto in = inbound_stream(cb);
  ASSERT_TRUE(in);
  ASSERT_TRUE(cb.client.net_stream_subscribe(in->stream_id, 0));
  auto reading = std::async(std::launch::async, [&] { return read_stream(cb, in->stream_id, 240s); });

  std::string want = "start;";
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string piece(size_t{4} << 20, static_cast<char>('a' + round));
    const uint64_t op_id = 100 + round;
    std::barrier both(2);
    auto send = [&](Brain& c) {
      both.arrive_and_wait();
      return c.client.net_stream_send(opened->stream_id, bytes_view(piece), op_id, false);
    };
    auto second = std::async(std::launch::async, [&] { return send(c2); });
    auto first = send(c1);
    auto other = second.get();
    ASSERT_TRUE(first && *first) << error_of(first);
    ASSERT_TRUE(other && *other) << error_of(other);
    EXPECT_NE((*first)->applied_now, (*other)->applied_now) << "round " << round << ": one of the two is the repeat";
    want += piece;
  }
  ASSERT_TRUE(c1.client.net_stream_send(opened->stream_id, bytes_view("end"), std::nullopt, true));
  want += "end";
  auto got = reading.get();
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.bytes.size(), want.size());
  EXPECT_TRUE(got.bytes == want) << "each op's bytes arrive once, in order";
}

TEST_F(NetRequestsTest, ReplayAfterARebindWithANewHost) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a);
  auto dialed = ca.client.net_dial(addr_of(b), 11);
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto opened = ca.client.net_stream_open(dialed->conn_id, 12);
  ASSERT_TRUE(opened) << opened.error().message;
  auto sent = ca.client.net_stream_send(opened->stream_id, bytes_view("once"), 13, false);
  ASSERT_TRUE(sent && *sent) << error_of(sent);
  EXPECT_TRUE((*sent)->applied_now);

  // The same journal, a new host: the op maps are empty, the journal still knows the ops.
  Node again = node("a");
  Brain cr = brain(again);
  ASSERT_TRUE(cr.client.net_dial(addr_of(b), std::nullopt));  // a connection and a stream on the new host
  EXPECT_EQ(error_of(cr.client.net_dial(addr_of(b), 11)), kDialGone);
  EXPECT_EQ(error_of(cr.client.net_stream_open(1, 12)), kOpenGone);
  auto own = cr.client.net_stream_open(1, std::nullopt);
  ASSERT_TRUE(own) << own.error().message;
  auto resent = cr.client.net_stream_send(own->stream_id, bytes_view("twice"), 13, false);
  ASSERT_TRUE(resent && *resent) << error_of(resent);
  EXPECT_FALSE((*resent)->applied_now);
  EXPECT_EQ((*resent)->op_id, 13u);
  EXPECT_EQ(again.host->conn_count(), 1u);
  // Only what follows the replayed send reaches the peer.
  ASSERT_TRUE(cr.client.net_stream_send(own->stream_id, bytes_view("end"), std::nullopt, true));
  Brain cb = brain(b);
  auto in = inbound_stream(cb, again.host->node_id_hex());
  ASSERT_TRUE(in);
  ASSERT_TRUE(cb.client.net_stream_subscribe(in->stream_id, 0));
  auto got = read_stream(cb, in->stream_id);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.bytes, "end");
  EXPECT_TRUE(got.eof_next_seq);
}

TEST_F(NetRequestsTest, AFailedDialIsNotAppliedAndItsOpIdDialsLater) {
  testing_support::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);

  Node a = node("a"), b = node("b");
  a.host->set_op_bound(1500ms);
  Brain ca = brain(a);
  auto target = quic::endpoint_addr_from_json(addr_of(b));
  ASSERT_TRUE(target);
  target->addrs = {quic::SocketAddr(asio::ip::address_v4::loopback(), silent.port())};
  EXPECT_EQ(error_of(ca.client.net_dial(quic::endpoint_addr_to_json(*target), 5)),
            "net-dial failed: broker QUIC op exceeded the 1.5s bound (peer unresponsive) \u2014 failing as an "
            "ordinary per-peer error");
  EXPECT_EQ(a.host->conn_count(), 0u);

  auto dialed = ca.client.net_dial(addr_of(b), 5);
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_TRUE(dialed->applied_now);
  EXPECT_EQ(dialed->remote_id_hex, b.host->node_id_hex());
}

// A dial by a list that no node of the dialed key is behind: one where every address answered fails by itself
// and says what it saw (a stranger that refused the protocol before proving any key); a silent address is given
// up only while another attempt goes on, so one left last runs on to the operation's bound (here 4 s, past the
// dial's 3 s answer window), which ends it with the bound's text.
TEST_F(NetRequestsTest, ADialEndsBeforeTheOpBoundOnlyWhenEveryAddressAnswered) {
  testing_support::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);
  auto rt = runtime::Runtime::start(2, "kiv-stranger");
  ASSERT_TRUE(rt) << rt.error().message;
  auto ex = (*rt)->executor();
  // A node that speaks only pairing: it refuses a net dial before it shows its key.
  const auto options = testing_support::loopback_bind_options(crypto::random_array<32>(), {"kiv-core/pair/0"});
  auto bound = runtime::block_on<quic::Result<quic::Endpoint>>(**rt, 10s, [ex, options](runtime::Abandon) {
    return quic::Endpoint::bind(ex, options, quic::TransportConfig{});
  });
  ASSERT_TRUE(bound && *bound) << "the stranger's endpoint did not bind";
  quic::Endpoint stranger = std::move(**bound);
  const quic::SocketAddr refusing = stranger.addr().addrs.front();
  const quic::SocketAddr quiet(asio::ip::address_v4::loopback(), silent.port());
  const std::string at_bound =
      "net-dial failed: broker QUIC op exceeded the 4s bound (peer unresponsive) \u2014 failing as an ordinary "
      "per-peer error";

  Node a = node("a"), b = node("b");
  a.host->set_op_bound(4s);
  Brain ca = brain(a);
  struct Case {
    const char* name;
    std::vector<quic::SocketAddr> addrs;
    std::string failure;
    bool at_the_bound;
  };
  const Case cases[] = {
      {"a refusing stranger",
       {refusing},
       fmt::format("net-dial failed: connect failed: handshake refused by peer: GNUTLS_A_NO_APPLICATION_PROTOCOL ({}, "
                   "before the key was proven)",
                   quic::socket_addr_text(refusing)),
       false},
      {"a silent address", {quiet}, at_bound, true},
      {"a refusing stranger, then a silent address", {refusing, quiet}, at_bound, true},
  };
  uint64_t op_id = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = quic::endpoint_addr_from_json(addr_of(b));
    ASSERT_TRUE(target);
    target->addrs = c.addrs;
    const auto started = Clock::now();
    const auto failure = error_of(ca.client.net_dial(quic::endpoint_addr_to_json(*target), op_id++));
    const std::chrono::duration<double> took = Clock::now() - started;
    std::printf("the dial by [%s] failed after %.2f s: %s\n", c.name, took.count(), failure.c_str());
    EXPECT_EQ(failure, c.failure);
    if (c.at_the_bound) {
      EXPECT_GE(took, 4s);
    }
    EXPECT_EQ(a.host->conn_count(), 0u);
  }

  // Every handle goes before the stranger's runtime stops.
  stranger.close();
  stranger = quic::Endpoint{};
  testing_support::stop_settled(*rt);
}

TEST_F(NetRequestsTest, ADialAddrThatIsNoEndpointAddressIsRefusedWithoutDialing) {
  Node a = node("a");
  Brain ca = brain(a);
  const json::Value addrs[] = {
      json::Value(nullptr),
      json::Value("127.0.0.1:4000"),
      json::Value::object(),
      {{"id", "zz"}, {"addrs", json::Value::array()}},
      {{"id", a.host->node_id_hex()}, {"addrs", {"not an address"}}},
  };
  for (const auto& addr : addrs) {
    for (std::optional<uint64_t> op : {std::optional<uint64_t>{}, std::optional<uint64_t>{21}}) {
      auto why = quic::endpoint_addr_from_json(addr);
      ASSERT_FALSE(why) << addr.dump();
      EXPECT_EQ(error_of(ca.client.net_dial(addr, op)), fmt::format("bad net-dial addr: {}", why.error()))
          << addr.dump();
    }
  }
  // op 21 was never run: it still dials.
  Node b = node("b");
  auto dialed = ca.client.net_dial(addr_of(b), 21);
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_TRUE(dialed->applied_now);
  EXPECT_EQ(a.host->conn_count(), 1u);
}

// Plain sends are queued without waiting for the transport, yet a send that cannot succeed is still answered.
TEST_F(NetRequestsTest, ASendAfterTheFinishIsAnsweredWithTheTransportsReason) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a);
  auto opened = dial_and_open(ca, b);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(ca.client.net_stream_send(opened->stream_id, bytes_view("last"), std::nullopt, true));
  ASSERT_TRUE(ca.client.net_stream_send(opened->stream_id, bytes_view("late"), std::nullopt, false));
  EXPECT_EQ(error_of(ca.client.net_status()), "stream already finished");  // the error frame ends this wait
}

TEST_F(NetRequestsTest, SubscribingReplaysTheLoggedDataThenTheEnd) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a), cb = brain(b);
  ASSERT_TRUE(cb.client.net_stream_subscribe(42, 0));
  auto status = cb.client.net_status();  // the error frame ends this wait
  EXPECT_EQ(error_of(status), "no such stream 42");

  auto opened = dial_and_open(ca, b);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->applied_now);
  EXPECT_FALSE(opened->op_id);
  std::string all;
  for (int i = 0; i < 5; ++i) {
    std::string piece = fmt::format("piece {};", i);
    all += piece;
    ASSERT_TRUE(ca.client.net_stream_send(opened->stream_id, bytes_view(piece), std::nullopt, false));
  }
  // An empty send that only finishes.
  auto fin = ca.client.net_stream_send(opened->stream_id, {}, 31, true);
  ASSERT_TRUE(fin && *fin) << error_of(fin);

  auto in = inbound_stream(cb);
  ASSERT_TRUE(in);
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && !in->finished) {
    std::this_thread::sleep_for(10ms);
    in = inbound_stream(cb);
    ASSERT_TRUE(in);
  }
  ASSERT_TRUE(in->finished);
  ASSERT_TRUE(cb.client.net_stream_subscribe(in->stream_id, 0));
  auto got = read_stream(cb, in->stream_id);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.bytes, all);
  for (size_t i = 0; i < got.seqs.size(); ++i) EXPECT_EQ(got.seqs[i], i);
  ASSERT_TRUE(got.eof_next_seq);
  EXPECT_EQ(*got.eof_next_seq, in->next_seq);

  // A later from_seq replays only the rest; past the end only the end.
  const uint64_t froms[] = {1, in->next_seq};
  for (uint64_t from : froms) {
    ASSERT_TRUE(cb.client.net_stream_subscribe(in->stream_id, from));
    auto rest = read_stream(cb, in->stream_id);
    EXPECT_EQ(rest.failure, "");
    ASSERT_TRUE(rest.eof_next_seq);
    EXPECT_EQ(rest.seqs.size(), in->next_seq - from);
    if (!rest.seqs.empty()) {
      EXPECT_EQ(rest.seqs.front(), from);
    }
  }
}

// A client whose subscription another client replaced is sent nothing more of that stream, so its next request
// gets its own reply: the client takes any "error" as the answer to the request it waits on.
TEST_F(NetRequestsTest, AReplacedSubscribersNextRequestGetsItsOwnReply) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a);
  auto opened = dial_and_open(ca, b);
  ASSERT_TRUE(opened) << opened.error().message;
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(ca.client.net_stream_send(opened->stream_id, bytes_view(fmt::format("piece {};", i)), std::nullopt,
                                          false));
  Brain older = brain(b), newer = brain(b);
  auto in = inbound_stream(older);
  ASSERT_TRUE(in);
  constexpr uint64_t kPastTheEnd = uint64_t{1} << 40;
  int answered = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // From past the end: live data only, so no replay can still be on its way when a reply is read.
    ASSERT_TRUE(older.client.net_stream_subscribe(in->stream_id, kPastTheEnd));
    ASSERT_TRUE(older.client.net_status());  // its subscription is in place once this answers
    ASSERT_TRUE(newer.client.net_stream_subscribe(in->stream_id, kPastTheEnd));
    ASSERT_TRUE(newer.client.net_status());  // and replaced
    auto status = older.client.net_status();
    EXPECT_EQ(error_of(status), "<succeeded>");
    answered += status.has_value();
  }
  EXPECT_EQ(answered, 10);
}

TEST_F(NetRequestsTest, LoopbackDialTwiceAnswersTheSameConnection) {
  Node a = node("a");
  Brain ca = brain(a);
  std::vector<ipc::NetDialed> replies;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ca.client.send_request(ipc::kind::NetDialLoopback, nullptr));
    auto ev = ca.client.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    auto* d = std::get_if<ipc::NetDialed>(&*ev);
    ASSERT_NE(d, nullptr) << ev->index();
    replies.push_back(*d);
  }
  for (const auto& d : replies) {
    EXPECT_EQ(d.conn_id, replies[0].conn_id);
    EXPECT_EQ(d.remote_id_hex, a.host->node_id_hex());
    EXPECT_TRUE(d.remote_addr.is_null());
    EXPECT_TRUE(d.applied_now);
    EXPECT_FALSE(d.op_id);
  }
  EXPECT_EQ(a.host->conn_count(), 1u);
}

TEST_F(NetRequestsTest, ADisconnectDropsOnlyThatClientsSubscriptions) {
  Node a = node("a"), b = node("b");
  Brain ca = brain(a);
  auto opened = dial_and_open(ca, b);
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(ca.client.net_stream_send(opened->stream_id, bytes_view("first;"), std::nullopt, false));

  // From seq 1: only live data, since the status wait below reads past any replay.
  auto subscribe_both = [&](Brain& c, uint64_t sid) {
    ASSERT_TRUE(c.client.net_stream_subscribe(sid, 1));
    ASSERT_TRUE(c.client.send_request(ipc::kind::NetPresenceSubscribe, json::Value{{"from_seq", 0}}));
    ASSERT_TRUE(c.client.net_status());  // both subscriptions are in place once this answers
  };

  // A lone subscriber that goes: the host lets go of its writer.
  Brain lone = brain(b);
  auto in = inbound_stream(lone);
  for (auto deadline = Clock::now() + 30s; in && in->next_seq == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    in = inbound_stream(lone);
  }
  ASSERT_TRUE(in);
  ASSERT_EQ(in->next_seq, 1u);  // the one send travels as one chunk
  subscribe_both(lone, in->stream_id);
  EXPECT_TRUE(released_after_half_close(lone));

  // An older subscriber that goes after a newer one took over: the newer one keeps both subscriptions.
  Brain older = brain(b), newer = brain(b);
  subscribe_both(older, in->stream_id);
  subscribe_both(newer, in->stream_id);
  EXPECT_TRUE(released_after_half_close(older));
  std::this_thread::sleep_for(100ms);  // lets a wrong clean-up of the older client land before the live data

  ASSERT_TRUE(ca.client.net_stream_send(opened->stream_id, bytes_view("second"), std::nullopt, true));
  auto got = read_stream(newer, in->stream_id);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.bytes, "second");
  EXPECT_TRUE(got.eof_next_seq);

  Node c = node("c");
  Brain cc = brain(c);
  ASSERT_TRUE(cc.client.net_dial(addr_of(b), std::nullopt));
  std::optional<ipc::NetPresenceEvent> live;
  auto deadline = Clock::now() + 30s;
  while (!live && Clock::now() < deadline) {
    auto ev = newer.client.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    if (auto* p = std::get_if<ipc::NetPresenceEvent>(&*ev); p && p->remote_id_hex == c.host->node_id_hex()) live = *p;
  }
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, "connected");
}

}  // namespace
}  // namespace kiv::broker
