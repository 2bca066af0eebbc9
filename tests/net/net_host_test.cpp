/*
 * Starts hosts in one process, joins them over loopback and checks what each reports about
 * connections, streams, presence and failed operations. The usual path is to dial one host from
 * another, open a stream on the returned connection, send bytes with a flag marking the last send,
 * then look at the receiving host through list_streams or a FrameSink subscription. Delivery is
 * asynchronous, so checks of the far end first wait with eventually or until. Connection and
 * stream ids are local to a host: the two ends of one stream may carry different numbers.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/silent_udp.hpp"

#include "frame_sink.hpp"
#include "loopback_host.hpp"

#include "kiv/base/env.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/pairing/ntp.hpp"
#include "support/eventually.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

using testing_support::eventually;


// The ceremony clock is a host's own: a host started later, configured otherwise, changes no other host's.
TEST(NetHost, EachHostKeepsTheCeremonyClockOfItsConfiguration) {
  // A host whose clock is corrected may measure its offset: never against a server off this machine.
  const std::optional<std::string> saved = env_get_os("KIV_NTP_SERVER");
  env_set("KIV_NTP_SERVER", "off");
  // Hosts are started both before and after the corrected one, so a clock setting shared by the
  // process would show up in one of them.
  auto loopback = start_host();
  NetHostConfig corrected_config;
  corrected_config.ceremony_clock = pairing::CeremonyClock::Sntp;
  auto corrected = start_net_host(std::move(corrected_config));
  ASSERT_TRUE(corrected) << corrected.error().message;
  auto later = start_host();
  EXPECT_EQ(loopback->ceremony_clock(), pairing::CeremonyClock::System);
  EXPECT_EQ((*corrected)->ceremony_clock(), pairing::CeremonyClock::Sntp);
  EXPECT_EQ(later->ceremony_clock(), pairing::CeremonyClock::System);
  if (saved)
    env_set("KIV_NTP_SERVER", *saved);
  else
    env_unset("KIV_NTP_SERVER");
}

TEST(NetHost, DialRegistersBothEndsAndPublishesPresence) {
  auto a = start_host();
  auto b = start_host();
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_EQ(a->ceremony_clock(), pairing::CeremonyClock::System);
  auto own = addr_of(a);
  for (const auto& sa : own.addrs) EXPECT_TRUE(sa.address().is_loopback()) << quic::socket_addr_text(sa);

  auto dialed = a->dial_peer(v4_addr_of(b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  EXPECT_EQ(dialed->first, 1u);
  EXPECT_EQ(dialed->second, b->node_id_hex());
  EXPECT_EQ(a->conn_remote_id_hex(1), b->node_id_hex());
  // A returned dial only proves that a has registered the connection; b registers its end in its
  // own time, so its side has to be awaited.
  ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  EXPECT_EQ(b->conn_remote_id_hex(1), a->node_id_hex());
  auto remote = a->conn_remote_addr(1);
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["id"], b->node_id_hex());

  FrameSink pa, pb;
  // The connection is already up here, so the subscriptions ask from seq 0 to get the "connected"
  // event even if it was published before they began.
  a->subscribe_presence(pa.writer, 0);
  b->subscribe_presence(pb.writer, 0);
  auto seen = [](FrameSink& sink) {
    std::string out;
    for (const auto& f : sink.frames()) out += f.kind + " " + f.payload.dump() + "\n";
    return out;
  };
  ASSERT_TRUE(eventually([&] { return pa.count("net-presence-event") == 1 && pb.count("net-presence-event") == 1; }))
      << "a's presence frames:\n" << seen(pa) << "b's:\n" << seen(pb);
  EXPECT_EQ(pa.frames()[0].payload.dump(),
            fmt::format(R"({{"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"{}"}})", b->node_id_hex()));
}

TEST(NetHost, StreamDataReachesTheLogsOfBothEnds) {
  auto a = start_host();
  auto b = start_host();
  auto dialed = a->dial_peer(addr_of(b));
  ASSERT_TRUE(dialed);
  auto sid = a->open_stream(dialed->first);
  ASSERT_TRUE(sid) << sid.error().message;
  EXPECT_EQ(*sid, 1u);
  const std::string text = "hello\n";
  ASSERT_TRUE(a->send_stream(*sid, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true));
  ASSERT_TRUE(eventually([&] {
    auto list = b->list_streams();
    return list.size() == 1 && list[0].finished;
  }));
  // This is b's own number for the stream. It equals a's only because it is the first stream on
  // both hosts.
  auto info = b->list_streams()[0];
  EXPECT_EQ(info.stream_id, 1u);
  EXPECT_FALSE(info.initiated_locally);
  EXPECT_EQ(info.remote_id_hex, a->node_id_hex());

  FrameSink sub;
  ASSERT_TRUE(b->subscribe_stream(1, sub.writer, 0));
  ASSERT_TRUE(eventually([&] { return sub.count("net-stream-eof") == 1; }));
  auto frames = sub.frames();
  EXPECT_EQ(frames.front().payload.dump(), R"({"stream_id":1,"seq":0,"data_b64":"aGVsbG8K"})");
  EXPECT_EQ(frames.back().payload["next_seq"], info.next_seq);
  EXPECT_EQ(a->list_streams()[0].initiated_locally, true);
}

// The finished streams a host keeps are shared by party (the peer): one peer finishing many pushes out its
// own oldest, never another peer's while that one holds less, and the other's replay whole from seq 0.
TEST(NetHost, APeerFinishingManyStreamsCostsAnotherPeerNone) {
  // With these numbers b sees 3 + 32 = 35 finished streams and keeps 8: all 3 of a's and the
  // flooder's newest 5.
  constexpr size_t kKept = 8, kMine = 3, kFlood = 4 * kKept;
  NetHostConfig config;
  config.finished_streams_kept = kKept;
  auto started = start_net_host(config);
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr b = *started;
  auto a = start_host(), flooder = start_host();
  auto from_a = a->dial_peer(addr_of(b));
  auto from_flooder = flooder->dial_peer(addr_of(b));
  ASSERT_TRUE(from_a && from_flooder);
  // An ASSERT in this lambda leaves only the lambda, so a failure here is recorded but the test
  // runs on to the waits below.
  auto finish_one = [&](const NetHostPtr& host, uint64_t conn, const std::string& text) {
    auto sid = host->open_stream(conn);
    ASSERT_TRUE(sid) << sid.error().message;
    ASSERT_TRUE(host->send_stream(*sid, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), true));
  };
  auto listed_from = [&](const NetHostPtr& host) {
    std::vector<ipc::NetStreamInfo> out;
    for (const auto& s : b->list_streams())
      if (s.remote_id_hex == host->node_id_hex() && s.finished) out.push_back(s);
    return out;
  };
  for (size_t i = 0; i < kMine; ++i) finish_one(a, from_a->first, fmt::format("a's message {}", i));
  // a's streams must be finished before the flood starts. That makes them the oldest on b, the
  // first to go if the kept streams were trimmed by age alone.
  ASSERT_TRUE(eventually([&] { return listed_from(a).size() == kMine; }));
  for (size_t i = 0; i < kFlood; ++i) finish_one(flooder, from_flooder->first, "x");
  // Every stream has reached b and finished there: the newest id is listed, and nothing unfinished.
  ASSERT_TRUE(eventually([&] {
    auto all = b->list_streams();
    return std::ranges::all_of(all, [](const auto& s) { return s.finished; }) &&
           std::ranges::any_of(all, [](const auto& s) { return s.stream_id == kMine + kFlood; });
  }));
  // Trimming may still be under way when the last stream is listed as finished, so the count is
  // awaited and not read once.
  ASSERT_TRUE(eventually([&] { return b->list_streams().size() == kKept; }));
  EXPECT_EQ(listed_from(flooder).size(), kKept - kMine);
  auto mine = listed_from(a);
  ASSERT_EQ(mine.size(), kMine) << "the flood pushed out a's finished streams";
  // Ids on b follow the order in which a's streams were opened, so after sorting, mine[i] is the
  // stream that carried message i.
  std::ranges::sort(mine, {}, &ipc::NetStreamInfo::stream_id);
  for (size_t i = 0; i < kMine; ++i) {
    FrameSink sub;
    ASSERT_TRUE(b->subscribe_stream(mine[i].stream_id, sub.writer, 0));
    // Stopping at an "error" as well lets a lost replay fail at the count below without waiting
    // for an end that would not come. A whole replay is two frames: one data chunk and the end.
    auto frames = sub.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof" || e.kind == "error"; });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload.at("seq"), 0u);
    EXPECT_EQ(frames[0].payload.at("data_b64"), json::b64_encode(fmt::format("a's message {}", i)));
  }
}

TEST(NetHost, ASubscriptionThatGotItsEndKeepsNoFinishedStream) {
  constexpr size_t kKept = 4;
  NetHostConfig config;
  config.finished_streams_kept = kKept;
  NetHostPtr b = start_host(config), a = start_host();
  ASSERT_TRUE(b && a);
  auto conn = a->dial_peer(addr_of(b));
  ASSERT_TRUE(conn) << conn.error().message;
  const uint8_t byte = 'x';
  auto listed = [&] {
    std::vector<uint64_t> out;
    for (const auto& s : b->list_streams())
      if (s.finished) out.push_back(s.stream_id);
    std::ranges::sort(out);
    return out;
  };
  uint64_t next_id = 1;  // b numbers the streams it accepts in turn
  // Returns b's id for the stream, not a's, and only once b lists it as finished. Streams
  // therefore finish strictly one after another, and a stream dropped the moment it finished would
  // fail the wait.
  auto finish_one = [&] {
    auto sid = a->open_stream(conn->first);
    EXPECT_TRUE(sid && a->send_stream(*sid, std::span(&byte, 1), true));
    const uint64_t id = next_id++;
    EXPECT_TRUE(eventually([&] { return std::ranges::binary_search(listed(), id); })) << "stream " << id;
    return id;
  };
  // A client on b reads every finished stream to its end and stays subscribed.
  std::vector<std::unique_ptr<FrameSink>> readers;
  // Fills b exactly to its limit of 4. Waiting for the end frame matters: only then has the reader
  // got everything, which is what lets its stream make room later.
  for (size_t i = 0; i < kKept; ++i) {
    const uint64_t id = finish_one();
    readers.push_back(std::make_unique<FrameSink>());
    ASSERT_TRUE(b->subscribe_stream(id, readers.back()->writer, 0));
    auto frames = readers.back()->until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    ASSERT_EQ(frames.size(), 2u);
  }
  // Newer streams finish: the ones read to their end make room, and the newer ones stay for their reader.
  const uint64_t newer = finish_one(), newest = finish_one();
  auto kept = listed();
  EXPECT_TRUE(std::ranges::binary_search(kept, newer)) << "a stream went as it finished while read ones stayed";
  EXPECT_TRUE(std::ranges::binary_search(kept, newest));
  EXPECT_EQ(kept.size(), kKept);
}

TEST(NetHost, AStreamThePeerRefusedSaysSoToItsOpener) {
  NetHostConfig config;
  config.max_open_streams = 2;
  NetHostPtr b = start_host(config), a = start_host();
  ASSERT_TRUE(b && a);
  auto conn = a->dial_peer(addr_of(b));
  ASSERT_TRUE(conn) << conn.error().message;
  const uint8_t byte = 1;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto sid = a->open_stream(conn->first);
    ASSERT_TRUE(sid) << sid.error().message;
    // A QUIC peer learns of a stream only when something is sent on it, hence the byte. Leaving
    // the stream unfinished keeps it counted against b's bound.
    ASSERT_TRUE(a->send_stream(*sid, std::span(&byte, 1), false));
    ids.push_back(*sid);
  }
  // b keeps two of a's streams open and refuses the third.
  const std::string why = "stream refused by peer: its bound on open streams was reached";
  auto refused = [&] {
    std::vector<uint64_t> out;
    for (const auto& s : a->list_streams())
      if (s.cut) out.push_back(s.stream_id);
    return out;
  };
  // The third send succeeded because the refusal still had to travel back from b, so a's listing
  // shows it only after a while.
  ASSERT_TRUE(eventually([&] { return !refused().empty(); })) << "no listing says a stream was refused";
  EXPECT_EQ(refused(), std::vector<uint64_t>{ids[2]});
  for (const auto& s : a->list_streams()) {
    if (s.stream_id == ids[2]) {
      EXPECT_EQ(s.cut, "refused");
    }
  }
  // Its subscriber gets its end, saying how it ended, not an "error".
  FrameSink sub;
  ASSERT_TRUE(a->subscribe_stream(ids[2], sub.writer, 0));
  auto frames = sub.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  EXPECT_EQ(sub.count("error"), 0u);
  // next_seq is 0 because b sent nothing on this stream: the log on a's side is empty and the end
  // is the only thing to deliver.
  EXPECT_EQ(frames.back().payload.dump(), fmt::format(R"({{"stream_id":{},"next_seq":0,"cut":"refused"}})", ids[2]));
  auto sent = a->send_stream(ids[2], std::span(&byte, 1), true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, why);
  EXPECT_TRUE(a->send_stream(ids[0], std::span(&byte, 1), true)) << "a stream b kept open takes more";
}

// A stream its opener finished ends as it always did; one whose opener went away before finishing says so at
// its end and in the listing.
TEST(NetHost, AStreamCutShortSaysSoAtItsEnd) {
  struct Case {
    const char* name;
    bool finish;
    const char* eof_tail;  // what follows next_seq in the end event
  };
  const Case cases[] = {
      {"finished by its opener", true, "}"},
      {"its opener went away first", false, R"(,"cut":"connection-lost"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetHostPtr b = start_host(), a = start_host();
    ASSERT_TRUE(b && a);
    auto conn = a->dial_peer(addr_of(b));
    ASSERT_TRUE(conn) << conn.error().message;
    auto sid = a->open_stream(conn->first);
    ASSERT_TRUE(sid) << sid.error().message;
    const std::vector<uint8_t> bytes(1000, 'k');
    ASSERT_TRUE(a->send_stream(*sid, bytes, c.finish));
    // Bytes must have reached b before a can go away; otherwise b might have no stream to list as
    // cut short.
    ASSERT_TRUE(eventually([&] { return !b->list_streams().empty() && b->list_streams()[0].next_seq > 0; }));
    const uint64_t id = b->list_streams()[0].stream_id;
    FrameSink sub;
    ASSERT_TRUE(b->subscribe_stream(id, sub.writer, 0));
    ASSERT_TRUE(eventually([&] { return sub.count("net-stream-data") > 0; }));
    // Dropping the test's pointer to a is how the opener goes away. The subscriber has had data by
    // now, so it sees the cut while reading live.
    if (!c.finish) a.reset();
    auto frames = sub.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    EXPECT_EQ(sub.count("error"), 0u);
    // The 1000 bytes may arrive in several chunks, so next_seq is taken from the frames: all but
    // the last are data, numbered from 0. Two data frames and the end give 3 - 1 = 2. The closing
    // brace comes from eof_tail.
    EXPECT_EQ(frames.back().payload.dump(),
              fmt::format(R"({{"stream_id":{},"next_seq":{}{})", id, frames.size() - 1, c.eof_tail));
    const auto listed = b->list_streams();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].finished);
    EXPECT_EQ(listed[0].cut.has_value(), !c.finish);
  }
}

TEST(NetHost, UnknownIdsFailWithTheirTexts) {
  auto a = start_host();
  FrameSink c;
  const uint8_t byte = 1;
  EXPECT_EQ(a->subscribe_stream(9, c.writer, 0).error().message, "no such stream 9");
  EXPECT_EQ(a->send_stream(9, std::span(&byte, 1), false).error().message, "no such stream 9");
  EXPECT_EQ(a->open_stream(5).error().message, "no such conn 5");
  EXPECT_FALSE(a->dial_op_lookup(7));
  a->record_dial_op(7, 3);
  EXPECT_EQ(a->dial_op_lookup(7), 3u);
  // Recording the same op id again replaces the earlier connection id; it is neither refused nor
  // kept beside it.
  a->record_dial_op(7, 4);
  EXPECT_EQ(a->dial_op_lookup(7), 4u);
}

TEST(NetHost, LoopbackConnectionAndItsPipePair) {
  auto a = start_host();
  auto first = a->dial_loopback();
  // A host has one connection to itself: a second call returns the same id and node id, and the
  // count stays at 1.
  EXPECT_EQ(a->dial_loopback(), first);
  EXPECT_EQ(first.second, a->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_FALSE(a->conn_remote_addr(first.first));
  FrameSink presence;
  a->subscribe_presence(presence.writer, 0);

  auto sid = a->open_stream(first.first);
  ASSERT_TRUE(sid);
  // Both ends of a loopback stream live in this one host and take an id each: 1 for the accepting
  // end, 2 for the opener's. Bytes sent on 2 are logged under 1.
  EXPECT_EQ(*sid, 2u);
  const uint8_t data[] = {'x', 'y'};
  ASSERT_TRUE(a->send_stream(2, data, false));
  // An empty send with the finish flag closes the stream without adding a chunk, which is why
  // next_seq stays at 1 below.
  ASSERT_TRUE(a->send_stream(2, {}, true));
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : a->list_streams())
      if (s.stream_id == 1) return s.finished && s.next_seq == 1;
    return false;
  }));
  for (const auto& s : a->list_streams()) EXPECT_EQ(s.initiated_locally, s.stream_id == 2);
  EXPECT_FALSE(a->send_stream(2, data, false));  // finished: a later send fails
  // A host's connection to itself is not announced as presence, although the subscription asked
  // for events from seq 0.
  EXPECT_EQ(presence.count("net-presence-event"), 0u);
}

TEST(NetHost, DialToASilentPortFailsWithTheBoundText) {
  testing_support::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);

  auto a = start_host();
  auto b = start_host();
  // The bound is set per host and is quoted in the error text, where 1500ms reads as "1.5s". A
  // short one keeps the wait for the failure brief.
  a->set_op_bound(1500ms);
  quic::EndpointAddr target = addr_of(b);
  // The target keeps b's identity but has the silent port as its sole address, so the dial has no
  // working address to fall back on.
  target.addrs = {quic::SocketAddr(asio::ip::address_v4::loopback(), silent.port())};
  auto r = a->dial_peer(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "broker QUIC op exceeded the 1.5s bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
  // A dial that timed out must leave no half-made connection registered.
  EXPECT_EQ(a->conn_count(), 0u);
  // The host stays usable.
  EXPECT_TRUE(a->dial_peer(addr_of(b)));
}

}  // namespace
}  // namespace kiv::net
