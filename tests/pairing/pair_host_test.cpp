// The pair host's own code over loopback QUIC in one process, on a private data home: the joiner's busy
// refusal, its rendezvous search and give-up, and what a detached subnet means to the responder and the meet
// supervisor.
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "kiv/pairing/fail_lines.hpp"
#include "kiv/pairing/joiner.hpp"
#include "kiv/pairing/meet.hpp"
#include "kiv/pairing/ntp.hpp"
#include "kiv/pairing/responder_host.hpp"
#include "kiv/pairing/supervisor.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/quic/testing/bind.hpp"
#include "kiv/store/perch.hpp"
#include "quic_ceremony_fixture.hpp"
#include "support/eventually.hpp"
#include "support/silent_udp.hpp"
#include "support/stderr_capture.hpp"

namespace kiv::pairing::testing {
namespace {

using Member = std::function<Task<void>(quic::Connection)>;

// Each incoming connection goes to its own `member` task until the endpoint closes.
Task<void> serve(quic::Endpoint ep, Member member) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (conn) runtime::spawn(ex, member(*conn), "test member");
  }
}

// Answers rendezvous probes on `ep` with `answer` until the endpoint closes.
Task<void> answer_probes(quic::Endpoint ep, quic::EndpointAddr answer) {
  for (;;) {
    auto served = co_await meet_serve_one(ep, answer);
    if (!served && served.error().kind == MeetError::Kind::Endpoint) co_return;
  }
}

// Reads the start of the Hello, then closes with `code` and `reason`.
Task<void> close_after_hello(quic::Connection conn, uint64_t code, std::string reason) {
  auto stream = co_await conn.accept_stream();
  if (stream) {
    std::vector<uint8_t> len(4);
    (void)co_await stream->read_exact(len);
  }
  conn.close(code, reason);
}

// A subnet.json with "lab" (seed lab_seed()) and "gone", and an attachment.json that detaches "gone".
void write_lab_and_detached_gone(const std::filesystem::path& identity) {
  store::SubnetStore subnets;
  subnets.subnets.push_back(
      store::SubnetRecord{"lab", store::seed_to_hex(lab_seed()), 4, std::nullopt, std::nullopt, "1", false});
  subnets.subnets.push_back(
      store::SubnetRecord{"gone", std::string(40, '1'), 2, std::nullopt, std::nullopt, "1", false});
  ASSERT_TRUE(subnets.save_to(identity / "subnet.json").has_value());
  std::ofstream(identity / "attachment.json") << R"({"detached":["gone"]})";
}

// The member's responder on `member_ep`, answering every ceremony as `own` under a gate of its own.
void serve_ceremonies(runtime::Executor ex, quic::Endpoint member_ep, proto::NodeIdentity own) {
  auto gate = std::make_shared<CeremonyGate>();
  runtime::spawn(ex, serve(member_ep, [gate, own](quic::Connection conn) { return respond_ceremony(conn, own, gate); }),
                 "test member");
}

// One ceremony of the joiner `own` for `subnet`: a dial of the member at `to` from `from`, then the initiator's
// side with the code `code_at` gives for the time after the dial, into `subnets` and `roster`.
Task<InitiatorResult> join_member(quic::Endpoint from, quic::EndpointAddr to, proto::NodeIdentity own,
                                  std::string subnet, std::function<std::string(uint64_t now)> code_at,
                                  store::SubnetStore& subnets, store::RosterStore& roster) {
  auto conn = co_await from.connect(std::move(to), std::string(kPairAlpn));
  if (!conn) co_return std::unexpected(PairingError::io(conn.error().message));
  auto link = quic_pairing_conn(*conn);
  const uint64_t now = local_unix_secs();
  co_return co_await run_initiator(*link, own, std::move(subnet), code_at(now), subnets, roster, now, 0, std::nullopt);
}

// A join against a member that closes the connection with code 1 "pairing busy" (at once, as a member with a
// ceremony under way does, or once the Hello is in) ends as the busy refusal, without a waiting time; the
// same close with another reason or code is no refusal.
TEST_F(PairHostTest, PairingBusyCloseIsTheBusyRefusal) {
  auto gate = std::make_shared<CeremonyGate>();
  auto running = gate->mu.try_lock();  // another ceremony holds the gate
  ASSERT_TRUE(running.has_value());
  const proto::NodeIdentity own = member.identity();
  const Member gate_held = [gate, own](quic::Connection conn) { return respond_ceremony(conn, own, gate); };
  auto after_hello = [](uint64_t code, std::string reason) -> Member {
    return [code, reason](quic::Connection conn) { return close_after_hello(conn, code, reason); };
  };
  const PairJoinError busy = PairJoinError::refused(std::nullopt);
  struct Case {
    const char* what;
    Member member;
    std::optional<PairJoinError> want;  // none: any error but a refusal
  };
  const Case cases[] = {
      {"respond_ceremony with the gate held", gate_held, busy},
      {"closed busy after the Hello", after_hello(kPairingBusyCode, std::string(kPairingBusyReason)), busy},
      {"code 1 with another reason", after_hello(kPairingBusyCode, "busy"), std::nullopt},
      {"another code with the busy reason", after_hello(2, std::string(kPairingBusyReason)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quic::Endpoint joiner_ep = bind(8);
    quic::Endpoint member_ep = bind(7);
    runtime::spawn(rt_->executor(), serve(member_ep, c.member), "test member");
    auto ex = rt_->executor();
    auto outcome = run<PairJoinOutcome>([&]() -> Task<PairJoinOutcome> {
      auto addr = member_ep.addr();
      co_return co_await join_ceremony(ex, joiner_ep, "lab", code_for(kStep), addr);
    });
    ASSERT_FALSE(outcome.has_value()) << *outcome;
    if (c.want) {
      EXPECT_EQ(outcome.error(), *c.want);
      EXPECT_EQ(join_error_display(outcome.error()), "responder busy with another ceremony");
    } else {
      EXPECT_NE(outcome.error().kind, PairJoinError::Kind::Refused) << join_error_display(outcome.error());
    }
    EXPECT_FALSE(std::filesystem::exists(identity_dir() / "subnet.json"));
    member_ep.close();
    joiner_ep.close();
  }
}

// The busy close comes once the member has proven its key, so it ends the joiner's dial at once wherever the
// member stands among the addresses: a silent one beside it, which would hold a dial for ten seconds, is not
// waited for.
TEST_F(PairHostTest, ABusyMemberIsReportedAtOnceBesideASilentAddress) {
  auto gate = std::make_shared<CeremonyGate>();
  auto running = gate->mu.try_lock();  // another ceremony holds the gate
  ASSERT_TRUE(running.has_value());
  const proto::NodeIdentity own = member.identity();
  quic::Endpoint joiner_ep = bind(8);
  quic::Endpoint member_ep = bind(7);
  runtime::spawn(rt_->executor(),
                 serve(member_ep, [gate, own](quic::Connection conn) { return respond_ceremony(conn, own, gate); }),
                 "test member");
  testing_support::SilentUdpPort silent;
  ASSERT_NE(silent.port(), 0);
  const quic::SocketAddr quiet(asio::ip::address_v4::loopback(), silent.port());
  const quic::SocketAddr at = member_ep.addr().addrs.front();
  auto ex = rt_->executor();
  for (const auto& addrs : {std::vector{at, quiet}, std::vector{quiet, at}}) {
    auto outcome = runtime::block_on<PairJoinOutcome>(*rt_, 5000ms, [&](runtime::Abandon) {
      return join_ceremony(ex, joiner_ep, "lab", code_for(kStep), quic::EndpointAddr{member_ep.id(), addrs});
    });
    ASSERT_TRUE(outcome.has_value()) << "the join waited for the silent address";
    ASSERT_FALSE(outcome->has_value()) << **outcome;
    EXPECT_EQ(join_error_display(outcome->error()), "responder busy with another ceremony");
  }
  member_ep.close();
  joiner_ep.close();
}

// With nobody listening the search gives up once its time has run out, with the last meet error; a member
// that starts listening while the search runs is found by a later pass.
TEST_F(PairHostTest, RendezvousSearchGivesUpOrFindsALateMember) {
  quic::Endpoint joiner_ep = bind(8);
  quic::Endpoint member_ep = bind(7);
  auto ex = rt_->executor();
  PairTimers quick;
  quick.rendezvous_give_up = 300ms;
  quick.probe_limit = 200ms;
  quick.rendezvous_pass_pause = 20ms;
  auto none = run<std::expected<quic::Connection, PairJoinError>>([&]() {
    return dial_responder(ex, joiner_ep, "nobody-listens", std::nullopt, quick);
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, PairJoinError::Kind::NoSeedHolder);
  EXPECT_TRUE(join_error_display(none.error()).starts_with("no seed-holder found: rendezvous meet"))
      << join_error_display(none.error());

  PairTimers patient = quick;
  patient.rendezvous_give_up = 30s;
  auto found = std::make_shared<std::promise<std::string>>();
  auto result = found->get_future();
  runtime::spawn(
      ex,
      [](runtime::Executor ex, quic::Endpoint ep, PairTimers t, std::shared_ptr<std::promise<std::string>> out) -> Task<void> {
        auto conn = co_await dial_responder(ex, ep, "late", std::nullopt, t);
        out->set_value(conn ? conn->remote_id().to_hex() + " " + conn->alpn() : join_error_display(conn.error()));
      }(ex, joiner_ep, patient, found),
      "test dial");
  std::this_thread::sleep_for(300ms);  // usually past the first passes; found either way
  const uint64_t step = totp_step(local_unix_secs());
  auto listener = run<std::expected<quic::Endpoint, quic::EndpointError>>([=]() {
    return meet_listen(ex, "late", step, quic::RelayChoice::disabled(), false, quic::BindMode::loopback());
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  runtime::spawn(ex, answer_probes(*listener, member_ep.addr()), "test meet serve");
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(result.get(), member_ep.id().to_hex() + " " + std::string(kPairAlpn));
  listener->close();
}

// A subnet that attachment.json lists as detached is not held as far as the responder goes: a joiner asking
// for it is refused as for an unknown subnet, while the attached one pairs.
TEST_F(PairHostTest, ResponderTreatsADetachedSubnetAsNotHeld) {
  write_lab_and_detached_gone(identity_dir());
  quic::Endpoint joiner_ep = bind(8);
  quic::Endpoint member_ep = bind(7);
  serve_ceremonies(rt_->executor(), member_ep, member.identity());
  struct Case {
    std::string subnet;
    std::optional<std::string> error;
  };
  const Case cases[] = {{"gone", "pairing rejected: unknown subnet gone"}, {"lab", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subnet);
    joiner_subnets = {};
    joiner_roster = {};
    auto r = run<InitiatorResult>([&]() {
      return join_member(
          joiner_ep, member_ep.addr(), joiner.identity(), c.subnet,
          [](uint64_t now) { return pairing_code_for_step(lab_seed(), totp_step(now)); }, joiner_subnets, joiner_roster);
    });
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(joiner_subnets.find("lab").has_value());
    }
  }
  member_ep.close();
}

// A stranger with one key asks the member, one attempt after another for 3 s, for subnets with 60,000-byte
// names it does not hold: what the member writes on stderr grows by under 100 KB a second, each line quotes
// at most 256 characters of the name, and the lines held back are counted in the next one written.
TEST_F(PairHostTest, AStrangersLongNamesWriteABoundedAmount) {
  write_lab_and_detached_gone(identity_dir());
  quic::Endpoint stranger_ep = bind(8);
  quic::Endpoint member_ep = bind(7);
  serve_ceremonies(rt_->executor(), member_ep, member.identity());
  testing_support::StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  size_t attempts = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    std::string name(60000, 'n');
    const std::string tag = std::to_string(attempts++);
    std::copy(tag.begin(), tag.end(), name.begin());
    store::SubnetStore subnets;
    store::RosterStore roster;
    (void)run<InitiatorResult>([&]() {
      return join_member(
          stranger_ep, member_ep.addr(), joiner.identity(), name, [](uint64_t) { return std::string("000000"); },
          subnets, roster);
    });
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::string text = capture.text();
  member_ep.close();
  size_t lines = 0, longest = 0, counted = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("PAIRING_ATTEMPT_FAIL: ")) {
      ++lines;
      longest = std::max(longest, line.size());
      counted += line.find(" more not shown)") != std::string_view::npos;
    }
    at = end + 1;
  }
  const double rate = static_cast<double>(text.size()) / took.count();
  std::printf("%zu attempts in %.1f s: %zu lines, the longest %zu bytes, %zu counting held-back ones; stderr %.0f B/s\n",
              attempts, took.count(), lines, longest, counted, rate);
  EXPECT_LT(rate, 100.0 * 1024);
  EXPECT_LE(longest, 256 + 64u);
  EXPECT_LE(static_cast<double>(lines), kFailLinesBurst + kFailLinesPerSecond * took.count() + 1);
  if (attempts > lines) {
    EXPECT_GE(counted, 1u);
  }
}

// What a stranger holds of the rendezvous listeners of "lab", per step: connections up and dials under way.
struct HeldRendezvous {
  std::mutex mu;
  std::map<uint64_t, size_t> up, dialing;
  size_t made = 0;
  std::atomic<bool> stop{false};
};

// One connection of the stranger's to the listener of `step`, with a probe it never ends when `opens_stream`,
// held until the member closes it.
Task<void> hold_one(quic::Endpoint ep, uint64_t step, bool opens_stream, std::shared_ptr<HeldRendezvous> held) {
  auto conn = co_await runtime::with_timeout(
      10s, quic::connect_endpoint(ep, quic::EndpointAddr{rendezvous_endpoint_id("lab", step), {}},
                                 std::string(kPairMeetAlpn)));
  std::optional<quic::Stream> stream;
  if (conn && *conn && opens_stream) {
    auto s = co_await (*conn)->open_stream();
    const std::array<uint8_t, 1> probe{kMeetProbeByte};
    if (s) (void)co_await s->write_all(probe);
    if (s) stream = *s;
  }
  {
    std::lock_guard lock(held->mu);
    --held->dialing[step];
    if (!conn || !*conn) co_return;
    ++held->up[step];
    ++held->made;
  }
  (void)co_await runtime::with_timeout(90s, (*conn)->closed());
  std::lock_guard lock(held->mu);
  --held->up[step];
}

// Every 200 ms, until told to stop: a dial of each listener of the window for each of `per_listener`
// connections it lacks there.
Task<void> hold_rendezvous(runtime::Executor ex, quic::Endpoint ep, bool opens_stream, size_t per_listener,
                           std::shared_ptr<HeldRendezvous> held) {
  while (!held->stop) {
    const uint64_t now_step = totp_step(local_unix_secs());
    for (uint64_t step = now_step - 1; step <= now_step + 1; ++step) {
      std::lock_guard lock(held->mu);
      while (held->up[step] + held->dialing[step] < per_listener) {
        ++held->dialing[step];
        runtime::spawn(ex, hold_one(ep, step, opens_stream, held), "test stranger");
      }
    }
    if (!co_await runtime::sleep_for(200ms)) co_return;
  }
}

// A stranger who knows the subnet name holds connections to the member's rendezvous listeners, as many as it
// can up to `per_listener` on each listener of the window, each either without a stream or with a probe it
// never ends, dialing again whichever the member closes; meanwhile a rightful joiner with the code joins,
// within 15 s, from another address or from the stranger's own.
TEST_F(PairHostTest, AStrangerHoldingRendezvousConnectionsDoesNotStallAJoin) {
  write_lab_and_detached_gone(identity_dir());
  quic::Endpoint member_ep = bind(7);
  auto ex = rt_->executor();
  serve_ceremonies(ex, member_ep, member.identity());
  testing_support::StderrCapture capture;
  // The member waits a minute on a prober, so nothing the stranger holds is let go while the joiner searches.
  auto member_timers = std::make_shared<PairTimersCell>();
  PairTimers patient;
  patient.meet_close_wait = 60s;
  member_timers->set(patient);
  start_pairhost(ex, member_ep, quic::RelayChoice::disabled(), false, quic::BindMode::loopback(), member_timers);
  ASSERT_TRUE(capture.wait_for("PAIR_MEET_UP:lab step="));
  const std::string stranger_at = "127.0.0.9";
  // Under `seed`, on one IPv4 loopback address alone (127.0.0.x: a source of its own), or on both loopback
  // addresses when `at` is empty.
  auto bind_at = [&](uint8_t seed, std::string at, std::vector<std::string> alpns) {
    const auto o = loopback_bind_options(quic::Seed{seed}, std::move(alpns));
    return run<quic::Endpoint>([=]() -> Task<quic::Endpoint> {
      quic::testing::BindSeams seams;
      seams.loopback_v4 = at;
      auto ep = co_await quic::testing::bind_with_seams(ex, o, {}, std::move(seams));
      co_return ep ? *ep : quic::Endpoint{};
    });
  };
  struct Case {
    const char* what;
    bool opens_stream;
    size_t per_listener;
    bool joiner_at_strangers;  // else at the loopback addresses
  };
  const Case cases[] = {
      {"one connection without a stream", false, 1, false},
      {"one probe never ended", true, 1, false},
      {"40 connections from one address, the joiner at another", false, 40, false},
      {"40 probes never ended from one address, the joiner at another", true, 40, false},
      {"40 connections from one address, the joiner at the same", false, 40, true},
  };
  uint8_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quic::Endpoint stranger_ep = bind_at(seed++, stranger_at, {std::string(kPairMeetAlpn)});
    quic::Endpoint joiner_ep = bind_at(seed++, c.joiner_at_strangers ? stranger_at : "", {std::string(kPairAlpn)});
    ASSERT_TRUE(stranger_ep && joiner_ep);
    auto held = std::make_shared<HeldRendezvous>();
    runtime::spawn(ex, hold_rendezvous(ex, stranger_ep, c.opens_stream, c.per_listener, held), "test stranger");
    // Holding its fill of the current listener, or as much of it as the member keeps up.
    const bool filled = testing_support::eventually(
        [&] {
          std::lock_guard lock(held->mu);
          return held->made >= c.per_listener &&
                 held->up[totp_step(local_unix_secs())] >= std::min<size_t>(c.per_listener, kMeetAnswering);
        },
        90s);
    {
      std::lock_guard lock(held->mu);
      ASSERT_TRUE(filled) << "the stranger made " << held->made << " connections, holds "
                          << held->up[totp_step(local_unix_secs())] << " on the current listener";
    }
    PairTimers t;
    t.rendezvous_give_up = 15s;
    const auto start = std::chrono::steady_clock::now();
    auto joined = run<std::string>([&]() -> Task<std::string> {
      const std::string code = pairing_code_for_step(lab_seed(), totp_step(local_unix_secs()));
      auto r = co_await join_ceremony(ex, joiner_ep, "lab", code, std::nullopt, t);
      co_return r ? *r : join_error_display(r.error());
    }, 90s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    size_t made = 0;
    {
      std::lock_guard lock(held->mu);
      made = held->made;
    }
    held->stop = true;
    std::printf("%s: %s in %.2f s; the stranger made %zu connections\n", c.what, joined.c_str(), took.count(), made);
    EXPECT_EQ(joined, "joined subnet 'lab'");
    stranger_ep.close();
    joiner_ep.close();
    ASSERT_TRUE(testing_support::eventually([&] {
      std::lock_guard lock(held->mu);
      return std::ranges::all_of(held->up, [](const auto& u) { return u.second == 0; }) &&
             std::ranges::all_of(held->dialing, [](const auto& d) { return d.second == 0; });
    }));
  }
  member_ep.close();
}

// The meet supervisor serves the attached subnet only: a joiner finds "lab" by rendezvous, never "gone".
TEST_F(PairHostTest, SupervisorServesAttachedSubnetsOnly) {
  write_lab_and_detached_gone(identity_dir());
  quic::Endpoint joiner_ep = bind(8);
  quic::Endpoint member_ep = bind(7);
  auto ex = rt_->executor();
  testing_support::StderrCapture capture;
  start_pairhost(ex, member_ep, quic::RelayChoice::disabled(), false, quic::BindMode::loopback(),
                 std::make_shared<PairTimersCell>());
  PairTimers t;
  t.rendezvous_give_up = 30s;
  t.probe_limit = 2s;
  t.rendezvous_pass_pause = 50ms;
  auto seek = [&](std::string subnet, PairTimers timers) {
    return run<std::string>([=]() -> Task<std::string> {
      auto conn = co_await dial_responder(ex, joiner_ep, subnet, std::nullopt, timers);
      co_return conn ? "found " + conn->remote_id().to_hex() : join_error_display(conn.error());
    }, 60s);
  };
  EXPECT_EQ(seek("lab", t), "found " + member_ep.id().to_hex());
  // Both subnets' listeners would have come up in the same pass as lab's.
  PairTimers quick = t;
  quick.rendezvous_give_up = 300ms;
  quick.probe_limit = 300ms;
  EXPECT_TRUE(seek("gone", quick).starts_with("no seed-holder found: "));
  std::string lines = capture.text();
  EXPECT_NE(lines.find("PAIR_MEET_UP:lab step="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("PAIR_MEET_UP:gone"), std::string::npos) << lines;
}

}  // namespace
}  // namespace kiv::pairing::testing
