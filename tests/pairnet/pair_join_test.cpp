// Pairing end to end: a member and a joiner, each a kiv-test-node in its own process with its own data home,
// on loopback; the join is a "pair-join" request to the joiner's broker. The member holds one subnet from
// the start (its subnet.json is written before it starts, so its first meet pass serves it).
#include <sys/stat.h>

#include <future>
#include <set>

#include "kiv/crypto/random.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/pairing/frame.hpp"
#include "kiv/pairing/frame_io.hpp"
#include "kiv/pairing/ntp.hpp"
#include "kiv/pairing/quic_link.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/quic/node_endpoint.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/machine_id.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/wan/funnel.hpp"
#include "kiv/wan/registry_host.hpp"
#include "support/pairnet_fixture.hpp"
#include "support/netns.hpp"

namespace kiv::pairnet_test {
namespace {

using ipc::PairJoinReply;

fs::path identity(const NodeProcess& n) { return n.home() / "identity"; }
store::RosterStore roster_of(const NodeProcess& n) { return store::RosterStore::load_from(identity(n) / "roster.json"); }
store::SubnetStore subnets_of(const NodeProcess& n) { return store::SubnetStore::load_from(identity(n) / "subnet.json"); }

const store::RosterEntry* find_member(const store::RosterStore& r, std::string_view subnet, std::string_view id) {
  for (const auto& m : r.members)
    if (m.subnet == subnet && m.pubkey_hex == id) return &m;
  return nullptr;
}

uint64_t step_now() { return pairing::totp_step(pairing::local_unix_secs()); }

class PairJoin : public PairnetTest {
 protected:
  void SetUp() override {
    PairnetTest::SetUp();
    subnet_ = fmt::format("lab-{}", crypto::random_array<4>()[0]);
    seed_ = crypto::random_array<20>();
  }

  // The member's home holds the subnet (and `extra` files) before it starts.
  NodeProcess* start_member(bool discovery, std::string_view name = "member") {
    write_member_subnet(name);
    return start_node(name, discovery);
  }
  void write_member_subnet(std::string_view name = "member") {
    store::SubnetStore subnets;
    subnets.subnets.push_back(store::SubnetRecord{subnet_, store::seed_to_hex(seed_), 3, {}, {}, "0", false});
    EXPECT_TRUE(subnets.save_to(home_of(name) / "identity" / "subnet.json").has_value());
  }

  std::string code_for(uint64_t step) const { return pairing::pairing_code_for_step(seed_, step); }
  // Waits until the current TOTP step has at least `margin` left, so that a join started now ends within the
  // step its code is for. One that straddles a boundary fails its first attempt, a failure more at the member,
  // whose doubled wait can then turn the retry away.
  static void await_fresh_step(std::chrono::seconds margin = 15s) {
    for (;;) {
      const uint64_t left = pairing::kTotpStepSecs - pairing::local_unix_secs() % pairing::kTotpStepSecs;
      if (left >= static_cast<uint64_t>(margin.count())) return;
      std::this_thread::sleep_for(std::chrono::seconds(left));
    }
  }
  // A six-digit code of none of the steps around `step`.
  std::string wrong_code(uint64_t step) const {
    std::set<std::string> taken = {code_for(step - 1), code_for(step), code_for(step + 1), code_for(step + 2)};
    for (int n = 0;; ++n) {
      auto c = fmt::format("{:06}", n);
      if (!taken.contains(c)) return c;
    }
  }

  // Sends "pair-join" through the joiner's broker and waits for the reply; a join that has not answered
  // within 200 s gets its node killed, which ends the read.
  PairJoinReply join(NodeProcess& joiner, const std::string& subnet, const std::string& code,
                     std::optional<json::Value> responder) {
    auto task = std::async(std::launch::async,
                           [&]() { return testing_support::send_pair_join(joiner, subnet, code, responder); });
    if (task.wait_for(200s) != std::future_status::ready) joiner.kill();
    return task.get();
  }

  // Writes the registry file of the subnet in the member's home with one earlier node id of the joiner's
  // machine (same label, same machine id); returns that id.
  std::string register_earlier_joiner_id() {
    auto old_id = proto::NodeKey::generate().identity().to_hex();
    env_set("KIV_HOME", home_of("joiner").string());  // the machine id the joiner will present
    auto machine = store::machine_id().value_or("");
    write_text(home_of("member") / "identity" / "registry" / (subnet_ + ".json"),
               fmt::format(R"({{"by_id":{{"old-agent":[{{"node":"{}","status":"Active","epoch":0,)"
                           R"("node_label":"joiner-box","machine_id":"{}"}}]}},"node_labels":{{}}}})",
                           old_id, machine));
    machine_id_ = machine;
    return old_id;
  }

  std::string subnet_;
  std::array<uint8_t, 20> seed_{};
  std::string machine_id_;
};

// A join at the member's address records, on both sides, what the ceremony gave; the seed goes to the
// joiner's subnet.json (0600); no code or seed shows in either log; the main road works afterwards.
TEST_F(PairJoin, JoinAtAnAddressRecordsBothSides) {
  NodeProcess* member = start_member(false);
  ASSERT_NE(member, nullptr);
  std::string old_id = register_earlier_joiner_id();
  NodeProcess* joiner = start_node("joiner", false);
  ASSERT_NE(joiner, nullptr);
  const std::string code = code_for(step_now());

  auto reply = join(*joiner, subnet_, code, member->addr());
  ASSERT_TRUE(reply.ok) << reply.detail;
  EXPECT_EQ(reply.detail, fmt::format("joined subnet '{}'", subnet_));
  EXPECT_FALSE(reply.class_.has_value());

  // The joiner: the seed (0600), its own entry and the member's, the member's address.
  auto joined = subnets_of(*joiner).find(subnet_);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->seed_hex, store::seed_to_hex(seed_));
  EXPECT_EQ(joined->epoch, 3u);
  struct stat st {};
  ASSERT_EQ(::stat((identity(*joiner) / "subnet.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto jr = roster_of(*joiner);
  const auto* self = find_member(jr, subnet_, joiner->node_id());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->label, "joiner-box");
  const auto* seen_member = find_member(jr, subnet_, member->node_id());
  ASSERT_NE(seen_member, nullptr);
  EXPECT_EQ(seen_member->label, "member-box");  // the member's own entry came with the seed
  EXPECT_TRUE(seen_member->address.has_value());
  EXPECT_TRUE(store::PeerAddrStore::load_from(identity(*joiner) / "peer-addrs.json").addrs.contains(member->node_id()));

  // The member: the joiner's entry with its introduction, its own entry, the earlier id tombstoned and gone
  // from the registry file, the joiner's address.
  ASSERT_TRUE(member->wait_for_stderr(fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joiner->node_id(), subnet_)));
  auto mr = roster_of(*member);
  const auto* entry = find_member(mr, subnet_, joiner->node_id());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->label, "joiner-box");
  EXPECT_EQ(entry->machine_id, machine_id_);
  EXPECT_NE(find_member(mr, subnet_, member->node_id()), nullptr);
  EXPECT_TRUE(mr.has_tombstone(subnet_, old_id));
  EXPECT_EQ(read_text(identity(*member) / "registry" / (subnet_ + ".json")).find(old_id), std::string::npos);
  EXPECT_TRUE(member->wait_for_stderr("MACHINE_REKEYED:"));
  EXPECT_TRUE(store::PeerAddrStore::load_from(identity(*member) / "peer-addrs.json").addrs.contains(joiner->node_id()));

  for (const NodeProcess* n : {member, joiner}) {
    auto log = n->stderr_text();
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find(store::seed_to_hex(seed_)), std::string::npos);
  }

  // The main road: the joiner dials the member and a WAN message (sent twice) lands once.
  auto sender = brain(*joiner);
  auto dialed = sender.net_dial(member->addr(), std::nullopt);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message;
  EXPECT_EQ(dialed->remote_id_hex, member->node_id());
  auto opened = sender.net_stream_open(dialed->conn_id, std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  env_set("KIV_HOME", (dir_ / "wan-home").string());
  auto perch = store::perch_dir("paired-agent");
  ASSERT_TRUE(perch.has_value());
  fs::create_directories(*perch);
  ASSERT_TRUE(store::write_info(*perch, store::InfoJson::make("paired-agent", "now", ::getpid(), "sess", "ready_agent")));
  auto line = net::to_line(wan::WanMessage{"paired-agent", "orvek", "hello over the paired road", "p:1"});
  std::string twice = line + line;
  ASSERT_TRUE(sender.net_stream_send(opened->stream_id, std::span(reinterpret_cast<const uint8_t*>(twice.data()), twice.size()),
                                     std::nullopt, true).has_value());

  auto receiver = brain(*member);
  std::optional<uint64_t> sid;
  for (int i = 0; i < 3000 && !sid; ++i) {
    auto streams = receiver.net_streams();
    ASSERT_TRUE(streams.has_value());
    if (!streams->empty()) sid = streams->front().stream_id;
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(sid.has_value());
  ASSERT_TRUE(receiver.net_stream_subscribe(*sid, 0).has_value());
  auto reader = net::ndjson_reader_new<wan::WanMessage>();
  auto registry = wan::open_registry_host("pairnet");
  std::vector<wan::WanOutcome> outcomes;
  for (;;) {
    auto ev = receiver.next_event();
    ASSERT_TRUE(ev.has_value()) << ev.error().message;
    if (auto* data = std::get_if<ipc::brain::NetStreamData>(&*ev)) {
      for (const auto& msg : reader.push_chunk(data->data))
        outcomes.push_back(wan::deliver_wan(msg, joiner->node_id(), store::owlery_dir(), registry));
    } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&*ev); eof && eof->stream_id == *sid) {
      break;
    }
  }
  EXPECT_EQ(outcomes, (std::vector<wan::WanOutcome>{wan::WanOutcome::Spooled, wan::WanOutcome::Duplicate}));
  auto count = store::spool_count(*perch);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
}

// Without an address the joiner finds the member through its rendezvous endpoint, by id alone.
TEST_F(PairJoin, JoinByRendezvousAlone) {
  NodeProcess* member = start_member(true);
  ASSERT_NE(member, nullptr);
  ASSERT_TRUE(member->wait_for_stderr(fmt::format("PAIR_MEET_UP:{} step=", subnet_)));
  NodeProcess* joiner = start_node("joiner", true);
  ASSERT_NE(joiner, nullptr);
  auto reply = join(*joiner, subnet_, code_for(step_now()), std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.detail;
  EXPECT_TRUE(member->wait_for_stderr(fmt::format("PAIR_MEET_ANSWERED:{} step=", subnet_)));
  EXPECT_TRUE(member->wait_for_stderr(fmt::format("PAIRED: joiner {}", joiner->node_id())));
  EXPECT_TRUE(subnets_of(*joiner).find(subnet_).has_value());
}

// Two machines on one link (two network namespaces, each node with its own runtime directory, so the per-host
// records cannot help): the joiner finds the member by the subnet and code alone, through local-network
// discovery of the member's rendezvous endpoint. The join's time is printed, not asserted.
TEST_F(PairJoin, JoinByTheCodeAloneAcrossTheLink) {
  testing_support::NamespacePair hosts;
  if (!hosts.ok()) GTEST_SKIP() << "cannot create network namespaces here: " << hosts.error();
  auto on_host = [&](const std::string& name, size_t i) {
    const fs::path run = dir_ / ("run-" + name);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    return NodeProcess::Options{KIV_TEST_NODE_BIN, home_of(name), run, name + "-box", true, 7700, hosts.inside(i, {})};
  };
  write_member_subnet();
  NodeProcess* member = start_node("member", on_host("member", 1));
  ASSERT_NE(member, nullptr);
  ASSERT_TRUE(member->wait_for_stderr(fmt::format("PAIR_MEET_UP:{} step=", subnet_)));
  NodeProcess* joiner = start_node("joiner", on_host("joiner", 0));
  ASSERT_NE(joiner, nullptr);
  env_set("XDG_RUNTIME_DIR", (dir_ / "run-joiner").string());  // where its broker socket is
  const auto start = std::chrono::steady_clock::now();
  auto reply = join(*joiner, subnet_, code_for(step_now()), std::nullopt);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply.ok) << reply.detail;
  std::printf("pair-join by subnet and code alone across the link: %.0f ms\n", took.count());
  EXPECT_TRUE(member->wait_for_stderr(fmt::format("PAIR_MEET_ANSWERED:{} step=", subnet_)));
  EXPECT_TRUE(member->wait_for_stderr(fmt::format("PAIRED: joiner {}", joiner->node_id())));
  auto joined = subnets_of(*joiner).find(subnet_);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->seed_hex, store::seed_to_hex(seed_));
}

// A wrong code fails both attempts (the member counts two failures) and changes no roster or subnet file;
// the member's backoff then holds across ceremonies: a later join is refused with a waiting time.
TEST_F(PairJoin, WrongCodeTwiceThenTheBackoffHolds) {
  NodeProcess* member = start_member(false);
  ASSERT_NE(member, nullptr);
  // A roster the member had before: a failed ceremony must leave it byte for byte.
  store::RosterStore before;
  before.add_or_update(subnet_, std::string(64, 'a'), "old-box", "", std::nullopt, "1", 0);
  ASSERT_TRUE(before.save_to(identity(*member) / "roster.json").has_value());
  const std::string roster_bytes = read_text(identity(*member) / "roster.json");
  NodeProcess* joiner = start_node("joiner", false);
  ASSERT_NE(joiner, nullptr);

  auto reply = join(*joiner, subnet_, wrong_code(step_now()), member->addr());
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.class_, "wrong-code");
  EXPECT_EQ(reply.detail, "pairing confirmation failed (wrong code?)");
  EXPECT_FALSE(reply.retry_after_secs.has_value());
  EXPECT_FALSE(fs::exists(identity(*joiner) / "roster.json"));
  EXPECT_FALSE(fs::exists(identity(*joiner) / "subnet.json"));
  EXPECT_EQ(read_text(identity(*member) / "roster.json"), roster_bytes);
  ASSERT_TRUE(member->wait_for_stderr("PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted"));

  // Each failed join doubles the wait; one soon finds it still running (a slow machine may need a few).
  std::optional<PairJoinReply> refused;
  for (int i = 0; i < 4 && !refused; ++i) {
    auto again = join(*joiner, subnet_, wrong_code(step_now()), member->addr());
    ASSERT_FALSE(again.ok);
    if (again.class_ == "rate-limited") refused = again;
    else EXPECT_EQ(again.class_, "wrong-code");
  }
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(refused->retry_after_secs.has_value());
  EXPECT_GE(*refused->retry_after_secs, 1u);
  EXPECT_EQ(refused->detail, fmt::format("rate-limited \u2014 retry in {}s", *refused->retry_after_secs));
  EXPECT_EQ(read_text(identity(*member) / "roster.json"), roster_bytes);
}

// The code of the step before the joiner's: the first attempt fails, the retry against the previous step
// succeeds. A join that straddles a step boundary proves nothing and is done again, with a member of its
// own: the straddling round's two failures doubled the member's wait past the joiner's retry pause, so the
// next round's retry was turned away as rate-limited.
TEST_F(PairJoin, PreviousStepCodeSucceedsOnTheRetry) {
  NodeProcess* joiner = start_node("joiner", false);
  ASSERT_NE(joiner, nullptr);
  std::optional<PairJoinReply> settled;
  for (int round = 0; round < 4 && !settled; ++round) {
    NodeProcess* member = start_member(false, fmt::format("member-{}", round));
    ASSERT_NE(member, nullptr);
    const uint64_t step = step_now();
    auto reply = join(*joiner, subnet_, code_for(step - 1), member->addr());
    if (step_now() != step) continue;
    settled = reply;
  }
  ASSERT_TRUE(settled.has_value());
  ASSERT_TRUE(settled->ok) << settled->detail;
  EXPECT_TRUE(joiner->wait_for_stderr("(code had just rotated \u2014 accepted against the previous step)"));
}

// Every join for a name the member does not hold is told so, however many come and however close together:
// two back to back, then fifty more as fast as they go; the subnet the member holds still pairs afterwards.
TEST_F(PairJoin, UnknownSubnetIsNamed) {
  NodeProcess* member = start_member(false);
  ASSERT_NE(member, nullptr);
  NodeProcess* joiner = start_node("joiner", false);
  ASSERT_NE(joiner, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 52; ++i) {
    const std::string name = i == 0 ? "nope" : fmt::format("nope-{}", i);
    auto reply = join(*joiner, name, "123456", member->addr());
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_EQ(reply.class_, "unknown-subnet") << name << ": " << reply.detail;
    EXPECT_EQ(reply.detail, fmt::format("responder holds no subnet '{}'", name));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("52 joins for unknown names answered in %.1f s\n", took.count());
  EXPECT_FALSE(fs::exists(identity(*joiner) / "subnet.json"));
  await_fresh_step();
  auto joined = join(*joiner, subnet_, code_for(step_now()), member->addr());
  EXPECT_TRUE(joined.ok) << joined.detail;
}

// While one ceremony runs (here a bare client that said Hello and then waits), a second joiner is turned
// away at once as busy, without a waiting time; once the first ends, joining works.
TEST_F(PairJoin, BusyResponderTurnsTheSecondJoinerAway) {
  NodeProcess* member = start_member(false);
  ASSERT_NE(member, nullptr);
  NodeProcess* joiner = start_node("joiner", false);
  ASSERT_NE(joiner, nullptr);

  auto rt = *runtime::Runtime::start(2, "kiv-broker-net");
  quic::BindOptions o;
  o.secret_key = crypto::random_array<32>();
  o.relay = quic::RelayChoice::disabled();
  o.no_mdns = true;
  o.bind_mode = quic::BindMode::loopback();
  auto member_addr = quic::endpoint_addr_from_json(member->addr());
  ASSERT_TRUE(member_addr.has_value());
  auto ex = rt->executor();
  // Every handle of the bare client is kept: dropping its stream would end the ceremony.
  struct Held {
    quic::Endpoint endpoint;
    quic::Connection conn;
    std::shared_ptr<pairing::PairingConn> link;
    std::shared_ptr<pairing::PairingStream> stream;
  };
  auto held = runtime::block_on<std::optional<Held>>(*rt, 30s, [&](runtime::Abandon) -> runtime::Task<std::optional<Held>> {
    auto ep = co_await quic::bind_endpoint(ex, o);
    if (!ep) co_return std::nullopt;
    auto conn = co_await quic::connect_endpoint(*ep, *member_addr, "kiv-core/pair/0");
    if (!conn) co_return std::nullopt;
    std::shared_ptr<pairing::PairingConn> link = pairing::quic_pairing_conn(*conn);
    auto stream = co_await link->open_bi();
    if (!stream) co_return std::nullopt;
    auto hello = pairing::hello_frame(subnet_, step_now(), std::nullopt);
    if (!co_await pairing::write_pairing_frame(**stream, hello)) co_return std::nullopt;
    // The Announce means the member is inside the ceremony, holding its gate.
    auto announce = co_await pairing::read_pairing_frame(**stream);
    if (!announce) co_return std::nullopt;
    co_return Held{*ep, *conn, link, std::move(*stream)};
  });
  ASSERT_TRUE(held && *held);

  auto busy = join(*joiner, subnet_, code_for(step_now()), member->addr());
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.class_, "rate-limited");
  EXPECT_FALSE(busy.retry_after_secs.has_value());
  EXPECT_EQ(busy.detail, "responder busy with another ceremony");
  EXPECT_FALSE(fs::exists(identity(*joiner) / "subnet.json"));

  (*held)->conn.close(0, "done");
  **held = {};
  ASSERT_TRUE(member->wait_for_stderr("PAIRING_ATTEMPT_FAIL:"));
  // The abandoned ceremony counts as a failure: the member may ask for a second's patience first.
  std::optional<PairJoinReply> reply;
  for (int i = 0; i < 5; ++i) {
    await_fresh_step();
    reply = join(*joiner, subnet_, code_for(step_now()), member->addr());
    if (reply->class_ != "rate-limited" || !reply->retry_after_secs) break;
    std::this_thread::sleep_for(std::chrono::seconds(*reply->retry_after_secs));
  }
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->detail : "");
}

}  // namespace
}  // namespace kiv::pairnet_test
