// Two complete nodes in this process: node a sends newline-delimited WAN records over a QUIC stream to node b,
// whose client drains the stream into the WAN funnel. They prove that each record lands once, under the
// origin the transport proved, also when the receiver's client goes away and replays the stream.
#include <fmt/format.h>

#include "kiv/net/ndjson.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "scenarios/check.hpp"
#include "scenarios/helpers.hpp"
#include "scenarios/home.hpp"
#include "scenarios/nodes.hpp"
#include "scenarios/scenarios.hpp"

namespace kiv::scenarios {
namespace {

using wan::WanOutcome;

// Borrows the characters without copying them, so text must stay alive for as long as the span is
// used.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Steps shared by both scenarios: a temporary directory, two started nodes, and an agent on node b.
struct TwoNodes {
  // Declared first and so destroyed last: the directory with both nodes' files goes only after the
  // two node handles held here are released.
  TempDir tmp;
  std::string sock_a, sock_b;
  broker::SessionBrokerPtr node_a, node_b;
  std::string agent;
  std::filesystem::path perch;
  std::filesystem::path agents_root;

  // The home comes first, because the perch and the owlery path both lie under it. Each node gets
  // its own subdirectory, so their effect logs stay apart.
  static TwoNodes start() {
    ensure_home();
    TempDir tmp = expect(TempDir::create("kiv-scn"), "tempdir");
    std::string a = sock_name();
    std::string b = sock_name();
    auto node_a = start_node(a, tmp.path() / "a");
    auto node_b = start_node(b, tmp.path() / "b");
    std::string agent = uniq_name("ling");
    auto perch = perch_agent(agent);
    return TwoNodes{std::move(tmp), a, b, node_a, node_b, agent, perch, store::owlery_dir()};
  }
};

// op_id numbers the request to the broker and is separate from the op_id inside a WAN record. The
// last send of a scenario must pass finish as true, since drain_feed returns only at the end of
// the stream.
void send(ipc::BrainClient& client, uint64_t stream_id, std::string_view bytes, uint64_t op_id, bool finish) {
  expect(client.net_stream_send(stream_id, bytes_of(bytes), op_id, finish), "send");
}

// Dials node b from client a and opens the sending stream (op ids 1 and 2).
uint64_t open_sending_stream(ipc::BrainClient& a, ipc::BrainClient& b) {
  // Node b reports its own address, so no port has to be agreed beforehand.
  const auto b_status = expect(b.net_status(), "b status");
  const auto dialed = expect(a.net_dial(b_status.addr, 1), "dial");
  return expect(a.net_stream_open(dialed.conn_id, 2), "open").stream_id;
}

}  // namespace

void wan_message_lands_exactly_once_under_transport_origin() {
  TwoNodes nodes = TwoNodes::start();
  auto a = connect_brain(nodes.sock_a);
  const auto a_status = expect(a.net_status(), "a status");
  const std::string a_id = expect(a_status.node_id_hex, "node id");
  auto b = connect_brain(nodes.sock_b);
  const uint64_t stream = open_sending_stream(a, b);

  const auto m = wan_msg(nodes.agent, "hello across the wire", "a:1");
  const std::string line = net::to_line(m);
  // The cut falls inside the record, so the first send carries no complete line and the receiver
  // has to join the halves before it can parse.
  const size_t half = line.size() / 2;
  // Written by hand to claim an origin_node of its own. Doubled braces come out of fmt as single
  // ones, and a:2 differs from a:1, so this record is not taken for a replay of the first.
  const std::string forged = fmt::format(
      R"({{"target":"{}","from":"mallory","body":"spoofed?","op_id":"a:2","origin_node":"evil"}})"
      "\n",
      nodes.agent);
  send(a, stream, std::string_view(line).substr(0, half), 100, false);
  send(a, stream, std::string_view(line).substr(half), 101, false);
  send(a, stream, forged, 102, false);
  // The same record again under a new send id, 103: only its inner op_id a:1 can mark it as a
  // duplicate. This send also finishes the stream.
  send(a, stream, net::to_line(m), 103, true);

  const auto [b_stream, remote_id] = wait_stream(b);
  assert_eq(remote_id, a_id, "the stream table's origin IS the QUIC handshake identity");
  // Everything was sent before this subscription; starting at 0 still yields the stream from its
  // first byte.
  expect(b.net_stream_subscribe(b_stream, 0), "subscribe");
  const auto registry = wan::open_registry_host("b-wanmsg");
  const auto outcomes = drain_feed(b, b_stream, remote_id, nodes.agents_root, registry);
  // In order: a:1 from the two halves, a:2 from the forged record, then a:1 once more.
  assert_eq(outcomes, std::vector<WanOutcome>{WanOutcome::Spooled, WanOutcome::Spooled, WanOutcome::Duplicate},
            "two distinct ops land, the replay dedups");

  const auto rows = expect(store::spool_peek(nodes.perch), "peek");
  assert_eq(rows.size(), size_t{2}, "exactly two spool rows");
  assert_eq(rows[0].body, std::string("hello across the wire"));
  assert_eq(rows[1].body, std::string("spoofed?"), "forged-origin record delivered (gate saw the REAL origin)");
  assert_eq(rows[1].from_id, std::string("mallory"), "from is reply metadata, not an authorization subject");
}

void receiver_restart_replays_feed_without_double_delivery() {
  TwoNodes nodes = TwoNodes::start();
  auto a = connect_brain(nodes.sock_a);
  // Held by pointer so that the client can be destroyed halfway through the scenario.
  auto b = std::make_unique<ipc::BrainClient>(connect_brain(nodes.sock_b));
  const uint64_t stream = open_sending_stream(a, *b);
  for (uint64_t i = 0; i < 3; ++i) {
    const auto m = wan_msg(nodes.agent, fmt::format("msg-{}", i), fmt::format("a:{}", i));
    send(a, stream, net::to_line(m), 100 + i, i == 2);
  }

  const auto [b_stream, remote_id] = wait_stream(*b);
  expect(b->net_stream_subscribe(b_stream, 0), "subscribe");
  const auto registry1 = wan::open_registry_host("b-wanmsg");
  // Read by hand instead of through drain_feed, because this client has to stop after a single
  // delivery.
  auto reader = net::ndjson_reader_new<wan::WanMessage>();
  for (bool delivered = false; !delivered;) {
    auto event = expect(b->next_event(), "read event");
    if (auto* data = std::get_if<ipc::brain::NetStreamData>(&event)) {
      if (data->stream_id != b_stream) continue;
      auto records = reader.push_chunk(data->data);
      // A chunk may end before the first newline; the reader keeps that part and the loop waits
      // for more.
      if (records.empty()) continue;
      // Only the first record is delivered. Others completed by the same chunk are dropped here
      // and come back with the replay.
      assert_eq(wan::deliver_wan(records.front(), remote_id, nodes.agents_root, registry1), WanOutcome::Spooled);
      delivered = true;
    } else if (std::holds_alternative<ipc::NetStreamEof>(event)) {
      fail("eof before the first delivery");
    } else if (auto* err = std::get_if<ipc::ErrorEvent>(&event)) {
      fail(fmt::format("broker error: {}", err->message));
    }
  }
  // The first client goes away before the second connects, with a:0 delivered and the stream not
  // drained.
  b.reset();

  auto b2 = connect_brain(nodes.sock_b);
  expect(b2.net_stream_subscribe(b_stream, 0), "resubscribe");
  // A second registry handle under the same name: the duplicate expected below would not be found
  // if delivered ids lived only in registry1.
  const auto registry2 = wan::open_registry_host("b-wanmsg");
  const auto outcomes = drain_feed(b2, b_stream, remote_id, nodes.agents_root, registry2);
  // The replay starts at 0, so a:0 arrives again as a duplicate, while a:1 and a:2 are new.
  assert_eq(outcomes, std::vector<WanOutcome>{WanOutcome::Duplicate, WanOutcome::Spooled, WanOutcome::Spooled},
            "the already-delivered op dedups; the rest land");
  const auto n = expect(store::spool_count(nodes.perch), "count");
  // One row from the first client and two from the second make three.
  assert_eq(n, decltype(n){3}, "each message exactly once");
}

}  // namespace kiv::scenarios
