// A dial given several addresses races them: silent ones, and ones answered by a node with another key or
// turned away before the key was proven, are overtaken; the winner is the peer; the losing attempts are closed;
// a peer that refuses an attempt after proving its key ends the race with its refusal; the caller's deadline
// ends the whole race.
#include <atomic>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kiv/quic/dial_order.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"
#include "support/silent_udp.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

SocketAddr v4(uint16_t port) { return SocketAddr(asio::ip::address_v4::loopback(), port); }
SocketAddr v6(uint16_t port) { return SocketAddr(asio::ip::address_v6::loopback(), port); }
SocketAddr v4(const char* ip, uint16_t port) { return SocketAddr(asio::ip::make_address(ip), port); }

TEST(DialOrder, KeepsTheListsOrderPerFamilyAlternatingAndPutsAnotherHostsLoopbackLast) {
  const SocketAddr link4 = v4("10.78.0.2", 7), link6(asio::ip::make_address("fd00::2"), 7);
  struct Case {
    const char* name;
    std::vector<SocketAddr> in;
    bool peer_here;
    std::vector<SocketAddr> out;
  };
  const std::vector<Case> cases = {
      {"one address", {v4(1)}, false, {v4(1)}},
      {"v4 first", {v4(1), v4(2), v6(3), v6(4)}, false, {v4(1), v6(3), v4(2), v6(4)}},
      {"v6 first", {v6(3), v4(1), v4(2)}, false, {v6(3), v4(1), v4(2)}},
      {"more of the second family", {v4(1), v6(1), v6(2), v6(3)}, false, {v4(1), v6(1), v6(2), v6(3)}},
      {"repeats once", {v4(1), v6(1), v4(1), v6(1), v4(2)}, true, {v4(1), v6(1), v4(2)}},
      {"one family, the peer here", {v4(1), v4("10.77.0.2", 1), v4(2)}, true, {v4(1), v4("10.77.0.2", 1), v4(2)}},
      {"one family, the peer elsewhere", {v4(1), v4("10.77.0.2", 1), v4(2)}, false, {v4("10.77.0.2", 1), v4(1), v4(2)}},
      {"a reported list, the peer here", {v4(7), v6(7), link4, link6}, true, {v4(7), v6(7), link4, link6}},
      {"a reported list, the peer elsewhere", {v4(7), v6(7), link4, link6}, false, {link4, link6, v4(7), v6(7)}},
      {"loopback behind, its families alternating from its first", {v6(7), link4, v4(7), v6(8)}, false,
       {link4, v6(7), v4(7), v6(8)}},
      {"a repeated loopback address stays behind", {v4(7), link4, v4(7)}, false, {link4, v4(7)}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::dial_order(c.in, c.peer_here), c.out) << c.name;
}

SocketAddr family_addr(const Endpoint& ep, bool want_v6) {
  for (const auto& a : ep.addr().addrs)
    if (a.address().is_v6() == want_v6) return a;
  ADD_FAILURE() << "no address of that family";
  return {};
}

// Only a unicast address can answer a handshake; the rest are refused before anything is sent.
TEST(DialTargets, OnlyUnicastAddressesAreDialed) {
  struct Case {
    const char* addr;
    bool unicast;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"10.77.0.2", true},        {"::1", true},
      {"fe80::1", true},            {"10.77.0.255", true},      {"0.0.0.0", false},
      {"::", false},                {"224.0.0.1", false},       {"239.255.107.118", false},
      {"ff02::1", false},           {"ff12::6b76", false},      {"255.255.255.255", false},
      {"::ffff:0.0.0.0", false},    {"::ffff:224.0.0.1", false}, {"::ffff:255.255.255.255", false},
      {"::ffff:10.77.0.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::unicast_target(v4(c.addr, 7701)), c.unicast) << c.addr;
}

// A dial of such an address ends at once, naming it, and starts no attempt; with a unicast address beside it too.
TEST_F(QuicTest, ADialOfNoUnicastAddressIsRefusedNamingIt) {
  Endpoint a = bind(), b = bind();
  const SocketAddr good = family_addr(b, false);
  for (const char* ip : {"0.0.0.0", "::", "224.0.0.1", "ff02::1", "255.255.255.255"}) {
    SCOPED_TRACE(ip);
    const SocketAddr bad = v4(ip, good.port());
    for (const auto& addrs : {std::vector{bad}, std::vector{good, bad}}) {
      auto r = runtime::block_on<Result<Connection>>(*rt_, 10000ms, [&](runtime::Abandon) {
        return a.connect(EndpointAddr{b.id(), addrs}, "kiv-core/net/0");
      });
      ASSERT_TRUE(r.has_value()) << "the dial ran into the op bound";
      ASSERT_FALSE(r->has_value()) << "connected";
      EXPECT_EQ(r->error().kind, ErrorKind::Connect);
      EXPECT_EQ(r->error().message, "not a unicast address: " + socket_addr_text(bad));
      EXPECT_EQ(a.connection_count(), 0u);
    }
  }
}

TEST_F(QuicTest, ADialRacesTheAddressesAndTheFirstRightPeerWins) {
  Endpoint a = bind(), b = bind(), other = bind(), stranger = bind({"kiv-core/pair/0"});
  testing_support::SilentUdpPort silent1, silent2;
  ASSERT_NE(silent1.port(), 0);
  ASSERT_NE(silent2.port(), 0);
  const SocketAddr quiet1 = v4(silent1.port()), quiet2 = v4(silent2.port());
  const SocketAddr peer4 = family_addr(b, false), peer6 = family_addr(b, true);
  // Another node answers every handshake, with a key that is not the peer's.
  const SocketAddr foreign = family_addr(other, false);
  // Another node speaks none of the dialer's protocols: it refuses before it shows a key.
  const SocketAddr refusing = family_addr(stranger, false);
  // The dialer's own address would answer too; it is left out of the race.
  const SocketAddr own = family_addr(a, false);
  struct Case {
    const char* name;
    std::vector<SocketAddr> addrs;
    SocketAddr winner;
  };
  const std::vector<Case> cases = {
      {"the peer first", {peer4, quiet1}, peer4},
      {"a silent address first", {quiet1, peer4}, peer4},
      {"two silent addresses first", {quiet1, quiet2, peer4}, peer4},
      {"the other family comes second", {quiet1, quiet2, peer6}, peer6},
      {"another node's key first", {foreign, peer4}, peer4},
      {"a refusing stranger first", {refusing, peer4}, peer4},
      {"a refusing stranger between silent addresses", {quiet1, refusing, quiet2, peer6}, peer6},
      {"the dialer's own address first", {own, quiet1, peer4}, peer4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = run<Result<Connection>>([&]() { return a.connect(EndpointAddr{b.id(), c.addrs}, "kiv-core/net/0"); });
    ASSERT_TRUE(dialed.has_value()) << dialed.error().message;
    EXPECT_EQ(dialed->remote_id(), b.id());
    EXPECT_EQ(dialed->remote_address(), c.winner);
    // Every other attempt is closed: only the winner is left on the dialer.
    EXPECT_TRUE(eventually([&] { return a.connection_count() == 1; })) << a.connection_count() << " connections";
    dialed->close(0, "done");
    EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << a.connection_count() << " connections";
  }
  EXPECT_EQ(half_open_peak(a), 0u) << "the dialer handshook with itself";
}

// The peer turns the dial away once it has proven its key (it keeps no connections at all, and says so once
// the handshake is through). Its answer ends the race at once and is what the dial reports, wherever it stands
// in the list: the silent addresses, which would time out only after ten seconds, are not waited for.
TEST_F(QuicTest, APeersRefusalAfterItsProofEndsTheRaceWithThatRefusal) {
  Endpoint a = bind();
  BindOptions full = options({"kiv-core/net/0"});
  full.max_connections = 0;
  Endpoint peer_ep = bind_with(full);
  testing_support::SilentUdpPort silent1, silent2;
  const SocketAddr quiet1 = v4(silent1.port()), quiet2 = v4(silent2.port());
  const SocketAddr peer = family_addr(peer_ep, false);
  struct Case {
    const char* name;
    std::vector<SocketAddr> addrs;
  };
  const std::vector<Case> cases = {
      {"the refusing peer first", {peer, quiet1}},
      {"behind a silent address", {quiet1, peer}},
      {"between silent addresses", {quiet1, peer, quiet2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runtime::block_on<Result<Connection>>(*rt_, 5000ms, [&](runtime::Abandon) {
      return a.connect(EndpointAddr{peer_ep.id(), c.addrs}, "kiv-core/net/0");
    });
    ASSERT_TRUE(r.has_value()) << "the race waited for the silent addresses";
    ASSERT_FALSE(r->has_value()) << "a refusing peer gives no connection";
    EXPECT_EQ(r->error().kind, ErrorKind::Connect);
    EXPECT_EQ(r->error().message,
              "closed by peer with code 0: connection limit reached: this host keeps at most 0 connections");
    EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << "every attempt is gone";
  }
}

// A refusal that comes before the key was proven (here the dialed node speaks no protocol the dialer asks
// for, and says so before its certificate) could be anyone's: it ends only its attempt. With nothing else
// connecting it is still what the dial reports, as a refusal before the proof, once the silent addresses have
// timed out too (here by the connection's own idle timeout) and are named beside it.
TEST_F(QuicTest, ARefusalBeforeTheProofIsReportedOnceNoCandidateConnects) {
  Endpoint a = bind({"kiv-core/net/0"}, TransportConfig{500ms, 1000ms}), refusing = bind({"kiv-core/pair/0"});
  testing_support::SilentUdpPort silent1;
  const SocketAddr quiet1 = v4(silent1.port());
  const SocketAddr peer = family_addr(refusing, false);
  const std::string refused =
      fmt::format("handshake refused by peer: GNUTLS_A_NO_APPLICATION_PROTOCOL ({}, before the key was proven)",
                  socket_addr_text(peer));
  struct Case {
    const char* name;
    std::vector<SocketAddr> addrs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"alone", {peer}, refused},
      {"before a silent address", {peer, quiet1}, refused + "; no answer from " + socket_addr_text(quiet1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run<Result<Connection>>([&]() { return a.connect(EndpointAddr{refusing.id(), c.addrs}, "kiv-core/net/0"); });
    ASSERT_FALSE(r.has_value()) << "a refusing peer gives no connection";
    EXPECT_EQ(r.error().kind, ErrorKind::Connect);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << "every attempt is gone";
  }
}

// A dial that fails ends by itself once every address has answered, and its error names what it saw: the most
// telling failure, where it came from and whether the key was proven by then. A silent address is given up at
// the answer bound only while another attempt goes on: one left last runs on to the caller's deadline (here
// 4 s, past the 3 s answer bound), since a peer on a long or lossy path may answer late.
TEST_F(QuicTest, AFailedDialSaysWhatItSawOrRunsOnToTheDeadline) {
  Endpoint a = bind(), nobody = bind(), other = bind(), stranger = bind({"kiv-core/pair/0"});
  testing_support::SilentUdpPort silent1, silent2;
  const SocketAddr quiet1 = v4(silent1.port()), quiet2 = v4(silent2.port());
  const SocketAddr refusing = family_addr(stranger, false), foreign = family_addr(other, false);
  const std::string refused =
      fmt::format("handshake refused by peer: GNUTLS_A_NO_APPLICATION_PROTOCOL ({}, before the key was proven)",
                  socket_addr_text(refusing));
  const std::string wrong_key =
      fmt::format("handshake failed: peer key does not match the dialed id ({})", socket_addr_text(foreign));
  struct Case {
    const char* name;
    std::vector<SocketAddr> addrs;
    std::string message;  // empty: still running at the deadline
  };
  const std::vector<Case> cases = {
      {"a refusing stranger", {refusing}, refused},
      {"another node's key", {foreign}, wrong_key},
      {"a refusing stranger, then a silent address", {refusing, quiet1}, ""},
      {"a refusing stranger between silent addresses", {quiet1, refusing, quiet2}, ""},
      {"another node's key, then a silent address", {foreign, quiet1}, ""},
      {"silent addresses only", {quiet1, quiet2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto r = runtime::block_on<Result<Connection>>(*rt_, 4000ms, [&](runtime::Abandon) {
      return a.connect(EndpointAddr{nobody.id(), c.addrs}, "kiv-core/net/0");
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%s: the dial failed after %.2f s: %s\n", c.name, took.count(),
                !r ? "(still running at the deadline)" : *r ? "(connected)" : (*r).error().message.c_str());
    if (c.message.empty()) {
      EXPECT_FALSE(r.has_value()) << "a dial whose last address is silent ended before the deadline";
      EXPECT_GE(took, 4000ms);
    } else {
      ASSERT_TRUE(r.has_value()) << "the dial ran into the deadline";
      ASSERT_FALSE(r->has_value()) << "nobody here has the dialed key";
      EXPECT_EQ(r->error().kind, ErrorKind::Connect);
      EXPECT_EQ(r->error().message, c.message);
    }
    EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << "every attempt is gone";
  }
}

TEST_F(QuicTest, TheCallersDeadlineEndsAWholeRace) {
  Endpoint a = bind(), b = bind();
  testing_support::SilentUdpPort silent1, silent2, silent3;
  EndpointAddr target{b.id(), {v4(silent1.port()), v4(silent2.port()), v4(silent3.port())}};
  std::atomic<bool> finished{false};
  std::string ended_with;  // written before `finished`
  auto r = runtime::block_on<int>(*rt_, 1000ms, [&, a, target](runtime::Abandon) -> Task<int> {
    Endpoint dialer = a;
    auto c = co_await dialer.connect(target, "kiv-core/net/0");
    ended_with = c ? std::string("a connection") : c.error().message;
    finished = true;
    co_return 1;
  });
  EXPECT_FALSE(r.has_value()) << "three silent addresses cannot give a connection";
  ASSERT_TRUE(eventually([&] { return finished.load(); })) << "the abandoned race ends";
  EXPECT_EQ(ended_with, "operation cancelled");
  EXPECT_TRUE(eventually([&] { return a.connection_count() == 0; })) << "every attempt is gone";
}

}  // namespace
}  // namespace kiv::quic::testing
