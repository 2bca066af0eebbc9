// What local-network discovery takes from the link, without a network: which sources are neighbours on an
// interface and which addresses of an answer a dial may go to (tables of address cases against an interface's
// prefixes), and what the table of signed packets keeps of each, with the time given.
#include <gtest/gtest.h>

#include "kiv/crypto/ed25519.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/quic/lan_hints.hpp"
#include "kiv/quic/lan_link.hpp"
#include "kiv/quic/lan_pacer.hpp"
#include "kiv/quic/lan_packet.hpp"
#include "kiv/quic/lan_verify.hpp"

namespace kiv::quic::testing {
namespace {

using detail::LinkPrefixes;
using namespace std::chrono_literals;

constexpr unsigned kIface = 3;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
SocketAddr sa(const char* text) { return *parse_socket_addr(text); }
SocketAddr scoped(const char* text, unsigned scope, uint16_t port) {
  auto a = ip(text).to_v6();
  a.scope_id(scope);
  return {a, port};
}

// The interface: 10.78.0.1/24, 10.90.0.0/31 (a point-to-point pair: both are hosts), fd00:1::1/64.
const LinkPrefixes kPrefixes = {{ip("10.78.0.1"), 24}, {ip("10.90.0.0"), 31}, {ip("fd00:1::1"), 64}};

TEST(LanLink, SourcesOnTheLink) {
  struct Case {
    const char* name;
    asio::ip::address source;
    bool on_link;
  };
  auto v6 = [](const char* text, unsigned scope) { return scoped(text, scope, 0).address(); };
  const Case cases[] = {
      {"in the prefix", ip("10.78.0.2"), true},
      {"behind a router", ip("10.79.0.2"), false},
      {"in a /31", ip("10.90.0.1"), true},
      {"the network address", ip("10.78.0.0"), false},
      {"the prefix's broadcast", ip("10.78.0.255"), false},
      {"the limited broadcast", ip("255.255.255.255"), false},
      {"unspecified", ip("0.0.0.0"), false},
      {"loopback", ip("127.0.0.1"), false},
      {"multicast", ip("239.255.107.118"), false},
      {"link-local on the interface", v6("fe80::2", kIface), true},
      {"link-local of another interface", v6("fe80::2", kIface + 1), false},
      {"v6 in the prefix", ip("fd00:1::2"), true},
      {"v6 outside it", ip("fd00:2::2"), false},
      {"the v6 prefix's network address", ip("fd00:1::"), false},
      {"v6 loopback", ip("::1"), false},
      {"v4-mapped", ip("::ffff:10.78.0.2"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::on_link_source(c.source, kIface, kPrefixes), c.on_link) << c.name;
  EXPECT_FALSE(detail::on_link_source(ip("10.78.0.2"), kIface, {})) << "an interface without prefixes";
}

TEST(LanLink, HintsOnTheLink) {
  struct Case {
    const char* name;
    SocketAddr entry;
    std::optional<SocketAddr> hint;
  };
  const Case cases[] = {
      {"in the prefix", sa("10.78.0.9:7000"), sa("10.78.0.9:7000")},
      {"unspecified", sa("0.0.0.0:7000"), std::nullopt},
      {"v6 unspecified", sa("[::]:7000"), std::nullopt},
      {"behind a router", sa("10.79.0.2:7000"), std::nullopt},
      {"in a /31", sa("10.90.0.0:7000"), sa("10.90.0.0:7000")},
      {"the limited broadcast", sa("255.255.255.255:7000"), std::nullopt},
      {"the prefix's broadcast", sa("10.78.0.255:7000"), std::nullopt},
      {"the network address", sa("10.78.0.0:7000"), std::nullopt},
      {"multicast", sa("224.0.0.1:7000"), std::nullopt},
      {"our group", sa("239.255.107.118:7000"), std::nullopt},
      {"loopback", sa("127.0.0.1:7000"), std::nullopt},
      {"v6 loopback", sa("[::1]:7000"), std::nullopt},
      {"link-local: scoped to the interface", sa("[fe80::9]:7000"), scoped("fe80::9", kIface, 7000)},
      {"v6 in the prefix", sa("[fd00:1::9]:7000"), sa("[fd00:1::9]:7000")},
      {"v6 outside it", sa("[fd00:2::9]:7000"), std::nullopt},
      {"the v6 prefix's network address", sa("[fd00:1::]:7000"), std::nullopt},
      {"v6 multicast", sa("[ff12::6b76]:7000"), std::nullopt},
      {"v4-mapped", sa("[::ffff:10.78.0.9]:7000"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::link_hint(c.entry, kIface, kPrefixes), c.hint) << c.name;
}

// The table, packet after packet of one id's key (each already verified), with what it knows after each: a
// packet newer than what is kept, or one that answers our own query while nothing is kept, replaces the entry
// whole; any other (a replay, however old and whatever query it answers, or anything unasked while nothing is
// kept) changes nothing; a goodbye leaves nothing to dial but
// keeps its freshness, and kLanHintAge after the newest packet the id is gone.
TEST(LanHints, OnlyWhatIsFreshForUsSpeaks) {
  detail::LanHints hints;
  const EndpointId id{};
  auto now = detail::Clock::now();
  const std::vector<SocketAddr> first = {sa("10.78.0.2:7000"), sa("10.78.0.2:7001")}, moved = {sa("10.78.0.2:7100")},
                                now_at = {sa("10.78.0.2:7200")};
  struct Step {
    const char* name;
    uint64_t fresh;
    bool ours;                      // it answers our own recent query
    std::vector<SocketAddr> addrs;  // a goodbye lists none
    std::chrono::seconds later;
    bool taken;
    std::vector<SocketAddr> known;
  };
  const Step steps[] = {
      {"an unasked answer while nothing is kept", 100, false, first, 0s, false, {}},
      {"the answer to our query", 100, true, first, 0s, true, first},
      {"the same answer again, unasked", 100, false, first, 1s, false, first},
      {"a newer answer after a move", 200, false, moved, 0s, true, moved},
      {"the old answer replayed", 100, false, first, 0s, false, moved},
      {"a goodbye", 300, false, {}, 0s, true, {}},
      {"the last answer replayed after the goodbye", 200, false, moved, 0s, false, {}},
      {"an answer after a restart", 400, false, first, 0s, true, first},
      {"the goodbye replayed after the restart", 300, false, {}, 0s, false, first},
      {"an old answer once the id went unheard", 50, false, moved, detail::kLanHintAge + 1s, false, {}},
      {"a newer answer once the id went unheard, unasked", 500, false, moved, 0s, false, {}},
      {"the answer to our query once the id went unheard", 600, true, now_at, 0s, true, now_at},
      {"an older answer to our query, replayed", 400, true, first, 0s, false, now_at},
      {"the same answer to our query again", 600, true, now_at, 0s, false, now_at},
      {"the answer to our query, older than what is kept (a clock set back)", 10, true, first, 0s, false, now_at},
      {"a newer answer to our query", 700, true, first, 0s, true, first},
  };
  for (const auto& s : steps) {
    now += s.later;
    EXPECT_EQ(hints.fresh(id, s.fresh, s.ours, now), s.taken) << s.name;
    hints.take(id, s.fresh, s.ours, s.addrs, now);
    EXPECT_EQ(hints.known(id, now), s.known) << s.name;
  }
  hints.forget(id, first[0]);
  hints.forget(id, first[1]);
  EXPECT_TRUE(hints.known(id, now).empty());
  EXPECT_TRUE(hints.has(id, now)) << "forgetting an address keeps the freshness";
  EXPECT_FALSE(hints.fresh(id, 10, false, now));
  EXPECT_FALSE(hints.has(id, now + detail::kLanHintAge + 1s));
}

// Forged packets from one source spend that source's part of the checks only: a packet from another source
// is still checked, and a source that falls quiet leaves its part to the others.
TEST(LanVerifier, AForgerSpendsOnlyItsOwnPartOfTheChecks) {
  const crypto::Ed25519Signer key(crypto::random_array<32>());
  const EndpointId id{key.public_key()};
  const auto genuine = detail::write_signed_lan_packet(
      detail::LanPacket{detail::LanPacket::Kind::Answer, id, 7, {sa("10.78.0.2:7000")}, {}}, key);
  const auto forger = asio::ip::make_address("10.78.0.3"), peer = asio::ip::make_address("10.78.0.2"),
             forger6 = asio::ip::make_address("fd00::3"), forger6_same64 = asio::ip::make_address("fd00::4");
  struct Case {
    const char* name;
    std::vector<asio::ip::address> flood_from;  // each sends 10,000 forgeries within one millisecond
    asio::ip::address genuine_from;
    bool checked;
  };
  const Case cases[] = {
      {"nobody forging", {}, peer, true},
      {"a forger's flood from its address", {forger}, peer, true},
      {"a forger's flood from two addresses", {forger, asio::ip::make_address("10.78.0.4")}, peer, true},
      {"the forger's own genuine-looking packet after its flood", {forger}, forger, false},
      {"another address of the forger's IPv6 /64 shares its part", {forger6}, forger6_same64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::LanVerifier v;
    const auto t0 = detail::Clock::now();
    uint64_t n = 0;
    for (const auto& from : c.flood_from) {
      for (int i = 0; i < 10000; ++i) {
        auto forged = genuine;
        forged[forged.size() - 1 - (n % 64)] ^= static_cast<uint8_t>(1 + n / 64 % 255);  // each of its own
        ++n;
        EXPECT_FALSE(v.verified(forged, id, from, t0 + std::chrono::microseconds(i / 10)));
      }
    }
    EXPECT_EQ(v.verified(genuine, id, c.genuine_from, t0 + 1ms), c.checked);
  }
  // Once the forger has been quiet a while its part is back.
  detail::LanVerifier v;
  const auto t0 = detail::Clock::now();
  for (int i = 0; i < 5000; ++i) {
    auto forged = genuine;
    forged[forged.size() - 1 - (i % 64)] ^= static_cast<uint8_t>(1 + i / 64 % 255);
    EXPECT_FALSE(v.verified(forged, id, forger, t0 + std::chrono::microseconds(i * 100)));  // 10,000 a second
  }
  EXPECT_TRUE(v.verified(genuine, id, forger, t0 + 2s));
}

// Each querier gets its answer at its own rate: one querier asking all the time takes no other's answer,
// the same query repeated within the gap is answered once, and a querier gets its burst and then its share of
// the whole rate over the queriers heard lately.
TEST(LanPacer, EveryQuerierAtItsOwnRate) {
  const auto a = asio::ip::make_address("10.77.0.1"), f = asio::ip::make_address("10.77.0.3");
  detail::LanNonce n1{}, n2{};
  n1.fill(1);
  n2.fill(2);
  struct Query {
    std::chrono::milliseconds at;
    unsigned iface;
    asio::ip::address from;
    detail::LanNonce nonce;
    bool answered;
  };
  auto nonce = [](int i) {
    detail::LanNonce n{};
    n[0] = static_cast<uint8_t>(i);
    n[1] = 0xf0;
    return n;
  };
  std::vector<Query> script = {
      {0ms, 1, a, n1, true},
      {1ms, 1, a, n1, false},   // the same query again
      {2ms, 2, a, n1, true},    // on another link
      {3ms, 1, a, n2, true},    // a new query of the same querier
      {300ms, 1, a, n1, true},  // the first again, past the gap
  };
  // The forger asks every 10 ms: its burst, then one per gap; the dialer's query among them is answered.
  for (int i = 0; i < 60; ++i) {
    const auto at = std::chrono::milliseconds(400 + 10 * i);
    script.push_back({at, 1, f, nonce(i), false});  // counted below
    if (i == 30) script.push_back({at + 1ms, 1, a, nonce(200), true});
  }
  detail::LanPacer pacer;
  const auto t0 = detail::Clock::now();
  size_t forger_answers = 0;
  for (const auto& q : script) {
    const bool got = pacer.answer(q.iface, q.from, q.nonce, t0 + q.at);
    if (q.from == f) {
      forger_answers += got;
      continue;
    }
    EXPECT_EQ(got, q.answered) << q.at.count() << " ms";
  }
  // Over 600 ms: its burst and at most its share (of three queriers, halved) after.
  EXPECT_LE(forger_answers, static_cast<size_t>(detail::kLanAnswerBurst + detail::kLanAnswerRate / 6 * 0.6) + 1);
  EXPECT_GE(forger_answers, static_cast<size_t>(detail::kLanAnswerBurst));
}

// Queries other sources send, with the querier's own address or with addresses of their own, leave the first
// query of each of the querier's dials answered at once, while the sources are fewer than the queriers kept
// and ask below the whole rate; and whatever comes, the answers stay within the whole rate.
TEST(LanPacer, OthersQueriesUseUpNoQueriersAnswers) {
  const auto querier = asio::ip::make_address("fe80::1");
  auto source = [](uint32_t i) {
    asio::ip::address_v6::bytes_type b{};
    b[0] = 0xfe;
    b[1] = 0x80;
    b[8] = 0xaa;  // none is the querier's
    for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<uint8_t>(i >> (24 - 8 * k));
    return asio::ip::address(asio::ip::address_v6(b));
  };
  auto nonce = [](uint32_t i) {
    detail::LanNonce n{};
    for (int k = 0; k < 4; ++k) n[k] = static_cast<uint8_t>(i >> (24 - 8 * k));
    n[15] = 0x5a;
    return n;
  };
  struct Case {
    const char* what;
    uint32_t sources;  // 0: the querier's own address
    double per_second;
    bool dials_answered;
  };
  const Case cases[] = {
      {"20 a second with the querier's address", 0, 20, true},
      {"200 a second with the querier's address", 0, 200, true},
      {"400 a second from 300 sources", 300, 400, true},
      {"1,000 a second from 900 sources", 900, 1000, true},
      {"6,400 a second from 50,000 sources, each once", 50000, 6400, false},
  };
  // The querier dials at 1, 4 and 7 s, each dial asking at the times a dial asks until it has its answer.
  struct Ask {
    std::chrono::duration<double> at;
    int dial;
    bool first;
  };
  std::vector<Ask> asks;
  for (int dial = 0; dial < 3; ++dial) {
    for (auto at : detail::kLanQueryAt) asks.push_back({std::chrono::duration<double>(1 + 3 * dial) + at, dial, at == 0ms});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    detail::LanPacer pacer;
    const auto t0 = detail::Clock::now();
    auto when = [&](std::chrono::duration<double> at) {
      return t0 + std::chrono::duration_cast<detail::Clock::duration>(at);
    };
    const auto gap = std::chrono::duration<double>(1.0 / c.per_second);
    uint32_t sent = 0, answered = 0, firsts = 0, asked = 0, own_answered = 0;
    std::array<bool, 3> found{};
    size_t next_ask = 0;
    for (auto at = std::chrono::duration<double>(0); at < 10s; at += gap, ++sent) {
      const auto from = c.sources == 0 ? querier : source(sent % c.sources);
      answered += pacer.answer(1, from, nonce(sent), when(at));
      for (; next_ask < asks.size() && asks[next_ask].at <= at; ++next_ask) {
        const Ask& a = asks[next_ask];
        if (found[a.dial]) continue;
        const bool got = pacer.answer(1, querier, nonce(0xff000000u + asked++), when(at) + 1us);
        found[a.dial] = got;
        own_answered += got;
        firsts += a.first && got;
        if (a.first && c.dials_answered) {
          EXPECT_TRUE(got) << "the dial at " << a.at.count() << " s";
        }
      }
      EXPECT_LE(pacer.queriers(), detail::kLanQueriersKept);
    }
    // The whole rate over 10 s, and the burst of kLanQueriers queriers.
    EXPECT_LE(answered + own_answered, detail::kLanAnswerRate * 10 + detail::kLanAnswerBurst * detail::kLanQueriers);
    std::printf("%s: %u of %u answered; the querier's %u of %u, %u of 3 dials at their first\n", c.what, answered,
                sent, own_answered, asked, firsts);
  }
}

// At most kLanHintIds ids: a new one takes the place of the one unheard the longest.
TEST(LanHints, TheLongestUnheardIdGivesWay) {
  detail::LanHints hints;
  auto now = detail::Clock::now();
  auto id_n = [](size_t n) {
    EndpointId id;
    id.bytes[0] = static_cast<uint8_t>(n);
    id.bytes[1] = static_cast<uint8_t>(n >> 8);
    return id;
  };
  for (size_t n = 0; n <= detail::kLanHintIds; ++n) {
    hints.take(id_n(n), 1, true, {sa("10.78.0.2:7000")}, now);
    now += 1ms;
  }
  EXPECT_FALSE(hints.has(id_n(0), now));
  for (size_t n = 1; n <= detail::kLanHintIds; ++n) EXPECT_TRUE(hints.has(id_n(n), now)) << n;
}

}  // namespace
}  // namespace kiv::quic::testing
