/*
 * Checks how a client of the broker turns incoming frames into events and replies, and which
 * sequence numbers it accepts on the way. The first fixture joins a real client to a bare stream
 * over a socket pair, and each test plays the broker from the same thread. So frames are written
 * before the client call that consumes them, and the request the client wrote is read back
 * afterwards as JSON text. Event reads and waiting requests share one incoming stream and the same
 * counters, so what one call consumes decides what the next call sees. The last test replaces the
 * pair with a named listening socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ipc/support.hpp"
#include "kiv/ipc/brain_client.hpp"

namespace kiv::ipc {
namespace {

using test::bytes;
using test::bound_reads;
using test::body_of;

Envelope output(uint64_t session, uint64_t seq, std::string_view data = "x") {
  return output_envelope(session, seq, bytes(data));
}
Envelope data(uint64_t stream, uint64_t seq, std::string_view d = "x") {
  return net_stream_data_envelope(stream, seq, bytes(d));
}
Envelope presence(uint64_t seq) { return net_presence_envelope(NetPresenceEvent{seq, "connected", 1, "n"}); }
// Takes the payload as JSON text, so a test can send what the typed builders would not: missing
// fields, a wrong type or an unknown kind. The text itself must parse.
Envelope raw(std::string_view kind, std::string_view payload) { return envelope_new(kind, json::parse(payload).value()); }

// One line per event or failure, so a whole read sequence compares as a list.
std::string describe(const IoResult<BrainEvent>& ev) {
  // Failures become lines too, so a test can compare where in the order a gap was reported, not
  // only that it was.
  if (!ev) return fmt::format("fail({}): {}", io_kind_text(ev.error().kind), ev.error().message);
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, brain::Output>)
          return fmt::format("output s{} #{} {}", e.session_id, e.seq, std::string(e.data.begin(), e.data.end()));
        else if constexpr (std::is_same_v<T, brain::NetStreamData>)
          return fmt::format("data s{} #{} {}", e.stream_id, e.seq, std::string(e.data.begin(), e.data.end()));
        else if constexpr (std::is_same_v<T, NetPresenceEvent>)
          return fmt::format("presence #{}", e.seq);
        else if constexpr (std::is_same_v<T, ErrorEvent>)
          return "error " + e.message;
        else if constexpr (std::is_same_v<T, NetStreamEof>)
          return fmt::format("eof s{} next {}", e.stream_id, e.next_seq);
        else if constexpr (std::is_same_v<T, brain::Other>)
          return "other " + e.envelope.kind;
        else if constexpr (std::is_same_v<T, NetSent>)
          return fmt::format("sent s{} op {}", e.stream_id, e.op_id);
        else
          return "some reply";
      },
      *ev);
}

// A client on one end of a socket pair; the test plays the broker on the other end.
class BrainClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = platform::local_stream_pair();
    ASSERT_TRUE(pair.has_value());
    bound_reads(pair->first.native_handle());
    bound_reads(pair->second.native_handle());
    broker_.emplace(std::move(pair->second));
    auto client = BrainClient::connect_stream(std::move(pair->first), 1);
    ASSERT_TRUE(client.has_value());
    client_.emplace(std::move(*client));
    // Taking the hello off the wire here means the first request_body() of a test returns that
    // test's own request.
    auto hello = recv_hello(*broker_, Role::Brain);
    ASSERT_TRUE(hello.has_value()) << hello.error().message;
  }

  void broker_sends(std::initializer_list<Envelope> frames) {
    for (const auto& f : frames) ASSERT_TRUE(write_frame(*broker_, f).has_value());
  }
  // Here n counts results, not frames: a repeat that the client skips adds no line, while a
  // failure does.
  std::vector<std::string> read_events(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(describe(client_->next_event()));
    return out;
  }
  // A failed read comes back as text, so the comparison in the test prints the reason.
  std::string request_body() {
    auto e = read_frame(*broker_);
    return e ? body_of(*e) : "read failed: " + e.error().message;
  }

  // Optional because SetUp builds both ends late, and because a test can reset the broker's end to
  // close the connection midway.
  std::optional<Stream> broker_;
  std::optional<BrainClient> client_;
};

using Lines = std::vector<std::string>;

TEST_F(BrainClientTest, OutputSequences) {
  broker_sends({output(1, 3)});
  // A session's output must begin at 0, even when its first frame carries a higher number.
  EXPECT_EQ(read_events(1), Lines{"fail(invalid data): output gap: got seq 3 want 0"});
  // The gap left the expected number at 0; a repeat is skipped silently.
  broker_sends({output(1, 0, "a"), output(1, 1, "b"), output(1, 1, "B"), output(1, 2, "c")});
  EXPECT_EQ(read_events(3), (Lines{"output s1 #0 a", "output s1 #1 b", "output s1 #2 c"}));
  // Each session counts on its own.
  broker_sends({output(2, 0, "d"), output(2, 1, "e"), output(1, 3, "f")});
  EXPECT_EQ(read_events(3), (Lines{"output s2 #0 d", "output s2 #1 e", "output s1 #3 f"}));
}

TEST_F(BrainClientTest, UndecodableDataFailsButAdvancesTheCounter) {
  // "Zg" is base64 without its padding, so decoding fails, yet number 0 counts as used. The
  // well-formed frame 0 after it is then skipped as a repeat, and three frames give two results.
  broker_sends({raw("output", R"({"session_id":1,"seq":0,"data_b64":"Zg"})"), output(1, 0, "dup"),
                output(1, 1, "ok")});
  EXPECT_EQ(read_events(2), (Lines{"fail(invalid data): Invalid padding", "output s1 #1 ok"}));
}

TEST_F(BrainClientTest, StreamDataSequences) {
  ASSERT_TRUE(client_->net_stream_subscribe(5, 10).has_value());
  EXPECT_EQ(request_body(),
            R"({"protocol_version":1,"kind":"net-stream-subscribe","payload":{"stream_id":5,"from_seq":10}})");
  // Stream 5 wants 10 from its subscription: 12 is a gap, 9 is skipped as already past, and 10
  // fits. Stream 7 was never subscribed, so its first frame sets the start at 4; then 6 is a gap
  // and 5 fits. The end frame's 99 is passed on without being compared with the 6 expected next.
  broker_sends({data(5, 12), data(5, 9), data(5, 10, "ten"), data(7, 4, "four"), data(7, 6), data(7, 5, "five"),
                net_stream_eof_envelope(7, 99)});
  EXPECT_EQ(read_events(6), (Lines{"fail(invalid data): stream 5 gap: got seq 12 want 10", "data s5 #10 ten",
                                   "data s7 #4 four", "fail(invalid data): stream 7 gap: got seq 6 want 5",
                                   "data s7 #5 five", "eof s7 next 99"}));
  // A second subscription resets the expected number.
  ASSERT_TRUE(client_->net_stream_subscribe(5, 0).has_value());
  // Stream 5 had reached 11, so without the reset this frame 0 would be skipped as a repeat.
  broker_sends({data(5, 0, "again")});
  EXPECT_EQ(read_events(1), Lines{"data s5 #0 again"});
}

TEST_F(BrainClientTest, PresenceSequences) {
  // Presence starts from whatever number comes first, unlike output. After 4 the client wants 5,
  // so 3 is skipped, 6 is a gap that leaves the count alone, and 5 is accepted.
  broker_sends({presence(4), presence(3), presence(6), presence(5)});
  EXPECT_EQ(read_events(3),
            (Lines{"presence #4", "fail(invalid data): presence gap: got seq 6 want 5", "presence #5"}));
}

TEST_F(BrainClientTest, KindsSelectTheEvent) {
  // Kinds match by exact case: "Output" is passed through as an unknown kind, so its payload of 17
  // is never decoded as output. A known kind with a missing field is a failure instead.
  broker_sends({raw("brain-restarted", R"({"honored":true})"), raw("Output", "17"), raw("endpoint-injected", "null"),
                raw("error", R"({"message":"boom"})"), raw("net-sent", R"({"stream_id":1})"),
                raw("spawned", R"({"session_id":1,"pid":null})")});
  EXPECT_EQ(read_events(6), (Lines{"other brain-restarted", "other Output", "other endpoint-injected", "error boom",
                                   "fail(invalid data): missing field `op_id`", "some reply"}));
}

TEST_F(BrainClientTest, SendWithoutOpIdReturnsAtOnce) {
  // No reply is queued: without an op_id the call has nothing to wait for and returns an empty
  // optional. The request leaves the op_id field out rather than sending null.
  auto sent = client_->net_stream_send(3, bytes("hi"), std::nullopt, true);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_FALSE(sent->has_value());
  EXPECT_EQ(request_body(),
            R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":3,"data_b64":"aGk=","finish":true}})");
}

TEST_F(BrainClientTest, SendWithOpIdWaitsForItsOwnReply) {
  // The reply for 102 is dropped while waiting for 103, and 104 stays unread for the next event
  // read. The false in the matching reply is handed back as a result, not turned into an error.
  broker_sends({record_envelope(kind::NetSent, NetSent{3, 102, true}), record_envelope(kind::NetSent, NetSent{3, 103, false}),
                record_envelope(kind::NetSent, NetSent{3, 104, true})});
  auto sent = client_->net_stream_send(3, {}, 103, false);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  ASSERT_TRUE(sent->has_value());
  EXPECT_EQ(**sent, (NetSent{3, 103, false}));
  EXPECT_EQ(request_body(),
            R"({"protocol_version":1,"kind":"net-stream-send","payload":{"stream_id":3,"data_b64":"","op_id":103,"finish":false}})");
  EXPECT_EQ(read_events(1), Lines{"sent s3 op 104"});
}

TEST_F(BrainClientTest, EventsWhileWaitingAreConsumed) {
  // The data frame ahead of the reply is used up by the wait and not kept for a later event read.
  // It still moves stream 8 on to 1, which is why "dup" is skipped below and "next" is the first
  // event.
  broker_sends({data(8, 0, "lost"), record_envelope(kind::NetStatusReply, NetStatusReply{false, {}, nullptr, 0})});
  auto status = client_->net_status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(request_body(), R"({"protocol_version":1,"kind":"net-status","payload":null})");
  broker_sends({data(8, 0, "dup"), data(8, 1, "next")});
  EXPECT_EQ(read_events(1), Lines{"data s8 #1 next"});
}

TEST_F(BrainClientTest, ErrorFrameEndsWhicheverRequestWaits) {
  const json::Value addr = json::parse(R"({"id":"n","addrs":[]})").value();
  // An error frame names no request, so it ends the one waiting, with its message and the kind
  // Other. The dial reply behind it stays on the socket.
  broker_sends({raw("error", R"({"message":"no such stream 9"})"),
                net_dialed_envelope(1, "n", std::nullopt, true, nullptr)});
  auto dial = client_->net_dial(addr, 5);
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().kind, IoKind::Other);
  EXPECT_EQ(dial.error().message, "no such stream 9");
  EXPECT_EQ(request_body(),
            R"({"protocol_version":1,"kind":"net-dial","payload":{"addr":{"id":"n","addrs":[]},"op_id":5}})");
  // The late reply is taken by the next dial: its op_id is not compared.
  auto again = client_->net_dial(addr, 6);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->conn_id, 1u);
}

TEST_F(BrainClientTest, GapWhileWaitingEndsTheRequest) {
  // The first presence frame sets the expected number to 1 and is consumed by the wait; the second
  // is a gap and ends the request. The reply is still unread, so the retry finds it.
  broker_sends({presence(0), presence(2), record_envelope(kind::NetStreamOpened, NetStreamOpened{4, 1, 9, true})});
  auto opened = client_->net_stream_open(1, 9);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "presence gap: got seq 2 want 1");
  EXPECT_EQ(request_body(), R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1,"op_id":9}})");
  auto retry = client_->net_stream_open(1, 9);
  ASSERT_TRUE(retry.has_value()) << retry.error().message;
  EXPECT_EQ(*retry, (NetStreamOpened{4, 1, 9, true}));
}

TEST_F(BrainClientTest, StreamsListAndClosedConnection) {
  broker_sends({record_envelope(kind::NetStreamsReply, NetStreamsReply{{NetStreamInfo{1, 2, "n", 3, true, false}}})});
  auto streams = client_->net_streams();
  ASSERT_TRUE(streams.has_value()) << streams.error().message;
  EXPECT_EQ(*streams, (std::vector<NetStreamInfo>{NetStreamInfo{1, 2, "n", 3, true, false}}));
  EXPECT_EQ(request_body(), R"({"protocol_version":1,"kind":"net-streams","payload":null})");

  broker_.reset();
  auto status = client_->net_status();
  ASSERT_FALSE(status.has_value());
  // The kind Other marks an error frame from the broker, so a lost connection must report
  // something else. The exact kind is left open.
  EXPECT_NE(status.error().kind, IoKind::Other);
}

}  // namespace
}  // namespace kiv::ipc

namespace kiv::ipc {
namespace {

class BrainConnectTest : public test::SocketDirTest {};

TEST_F(BrainConnectTest, ConnectsByNameAndSaysHello) {
  // This must run before bind_local, while no socket has that name.
  auto none = BrainClient::connect_broker("kiv-daemon-d5a-7-1.sock", 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, IoKind::NotFound);

  auto listener = bind_local("kiv-daemon-d5a-7-1.sock");
  ASSERT_TRUE(listener.has_value());
  // Connecting and sending the hello both finish before the server accepts, because the listening
  // socket queues the connection and the kernel buffers the bytes. That lets one thread play both
  // sides.
  auto client = BrainClient::connect_broker("kiv-daemon-d5a-7-1.sock", 1);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(client->tag(), 1u);
  EXPECT_FALSE(client->read_deadline().has_value());
  auto server = accept_client(*listener);
  ASSERT_TRUE(server.has_value());
  bound_reads(server->native_handle());
  auto hello = recv_hello(*server, Role::Brain);
  ASSERT_TRUE(hello.has_value()) << hello.error().message;
}

}  // namespace
}  // namespace kiv::ipc
