// What local-network discovery takes from the link, without a network: which sources are neighbours on an
// interface and which addresses of an answer a dial may go to (tables of address cases against an interface's
// prefixes), and what the table of signed packets keeps of each, with the time given.
#include <gtest/gtest.h>

#include "kiv/quic/lan_hints.hpp"
#include "kiv/quic/lan_link.hpp"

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
// newer packet replaces the entry whole, an older or equal one (a replay) changes nothing, a goodbye leaves
// nothing to dial but keeps its freshness, and kLanHintAge after the newest packet the id is gone.
TEST(LanHints, TheNewestSignedPacketSpeaks) {
  detail::LanHints hints;
  const EndpointId id{};
  auto now = detail::Clock::now();
  const std::vector<SocketAddr> first = {sa("10.78.0.2:7000"), sa("10.78.0.2:7001")}, moved = {sa("10.78.0.2:7100")};
  struct Step {
    const char* name;
    uint64_t fresh;
    std::vector<SocketAddr> addrs;  // a goodbye lists none
    std::chrono::seconds later;
    bool newer;
    std::vector<SocketAddr> known;
  };
  const Step steps[] = {
      {"the first answer", 100, first, 0s, true, first},
      {"the same answer again", 100, first, 1s, false, first},
      {"a newer answer after a move", 200, moved, 0s, true, moved},
      {"the old answer replayed", 100, first, 0s, false, moved},
      {"a goodbye", 300, {}, 0s, true, {}},
      {"the last answer replayed after the goodbye", 200, moved, 0s, false, {}},
      {"an answer after a restart", 400, first, 0s, true, first},
      {"the goodbye replayed after the restart", 300, {}, 0s, false, first},
      {"an old answer once the id went unheard", 50, moved, detail::kLanHintAge + 1s, true, moved},
  };
  for (const auto& s : steps) {
    now += s.later;
    EXPECT_EQ(hints.newer(id, s.fresh, now), s.newer) << s.name;
    hints.take(id, s.fresh, s.addrs, now);
    EXPECT_EQ(hints.known(id, now), s.known) << s.name;
  }
  hints.forget(id, moved[0]);
  EXPECT_TRUE(hints.known(id, now).empty());
  EXPECT_TRUE(hints.has(id, now)) << "forgetting an address keeps the freshness";
  EXPECT_FALSE(hints.newer(id, 50, now));
  EXPECT_FALSE(hints.has(id, now + detail::kLanHintAge + 1s));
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
    hints.take(id_n(n), 1, {sa("10.78.0.2:7000")}, now);
    now += 1ms;
  }
  EXPECT_FALSE(hints.has(id_n(0), now));
  for (size_t n = 1; n <= detail::kLanHintIds; ++n) EXPECT_TRUE(hints.has(id_n(n), now)) << n;
}

}  // namespace
}  // namespace kiv::quic::testing
