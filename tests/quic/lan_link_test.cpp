// What local-network discovery takes from the link, without a network: which sources are neighbours on an
// interface and which addresses of an answer a dial may go to (tables of address cases against an interface's
// prefixes), and what the table of heard addresses keeps of a flood, with the time given.
#include <gtest/gtest.h>

#include "kiv/quic/lan_hints.hpp"
#include "kiv/quic/lan_link.hpp"

namespace kiv::quic::testing {
namespace {

using detail::LinkPrefixes;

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
  const auto source4 = ip("10.78.0.2");
  const auto source6 = scoped("fe80::2", kIface, 0).address();
  struct Case {
    const char* name;
    SocketAddr entry;
    asio::ip::address source;
    std::optional<SocketAddr> hint;
  };
  const Case cases[] = {
      {"in the prefix", sa("10.78.0.9:7000"), source4, sa("10.78.0.9:7000")},
      {"the source", sa("10.78.0.2:7001"), source4, sa("10.78.0.2:7001")},
      {"unspecified: the source", sa("0.0.0.0:7000"), source4, sa("10.78.0.2:7000")},
      {"unspecified of the other family", sa("[::]:7000"), source4, std::nullopt},
      {"v6 unspecified: the link-local source", sa("[::]:7000"), source6, scoped("fe80::2", kIface, 7000)},
      {"behind a router", sa("10.79.0.2:7000"), source4, std::nullopt},
      {"in a /31", sa("10.90.0.0:7000"), source4, sa("10.90.0.0:7000")},
      {"the limited broadcast", sa("255.255.255.255:7000"), source4, std::nullopt},
      {"the prefix's broadcast", sa("10.78.0.255:7000"), source4, std::nullopt},
      {"the network address", sa("10.78.0.0:7000"), source4, std::nullopt},
      {"multicast", sa("224.0.0.1:7000"), source4, std::nullopt},
      {"our group", sa("239.255.107.118:7000"), source4, std::nullopt},
      {"loopback", sa("127.0.0.1:7000"), source4, std::nullopt},
      {"v6 loopback", sa("[::1]:7000"), source4, std::nullopt},
      {"link-local: scoped to the interface", sa("[fe80::9]:7000"), source4, scoped("fe80::9", kIface, 7000)},
      {"v6 in the prefix", sa("[fd00:1::9]:7000"), source4, sa("[fd00:1::9]:7000")},
      {"v6 outside it", sa("[fd00:2::9]:7000"), source4, std::nullopt},
      {"the v6 prefix's network address", sa("[fd00:1::]:7000"), source4, std::nullopt},
      {"v6 multicast", sa("[ff12::6b76]:7000"), source4, std::nullopt},
      {"v4-mapped", sa("[::ffff:10.78.0.9]:7000"), source4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::link_hint(c.entry, c.source, kIface, kPrefixes), c.hint) << c.name;
  // The source is taken for itself, whatever the prefixes say.
  EXPECT_EQ(detail::link_hint(sa("10.78.0.2:7000"), source4, kIface, {}), sa("10.78.0.2:7000"));
}

class LanHintsTest : public ::testing::Test {
 protected:
  // Eight addresses of `host` on ports from `first`.
  static std::vector<SocketAddr> eight(const char* host, uint16_t first) {
    std::vector<SocketAddr> out;
    for (uint16_t k = 0; k < 8; ++k) out.emplace_back(ip(host), static_cast<uint16_t>(first + k));
    return out;
  }
  static std::vector<SocketAddr> sorted(std::vector<SocketAddr> v) {
    std::ranges::sort(v);
    return v;
  }
  void heard(const char* host, const std::vector<SocketAddr>& addrs) { hints_.heard(id_, ip(host), addrs, now_); }
  std::vector<SocketAddr> known() { return sorted(hints_.known(id_, now_)); }

  detail::LanHints hints_;
  EndpointId id_{};
  detail::Clock::time_point now_ = detail::Clock::now();
};

// One host's flood of fresh addresses takes at most its eight places and evicts nothing; two hosts fill the
// sixteen, and a third finds no place until a place goes unheard.
TEST_F(LanHintsTest, AFloodTakesBoundedPlacesAndEvictsNothingHeard) {
  const auto a = eight("10.78.0.2", 1000), b = eight("10.78.0.3", 1000);
  heard("10.78.0.2", a);
  for (uint16_t round = 1; round <= 50; ++round) heard("10.78.0.2", eight("10.78.0.2", static_cast<uint16_t>(1000 + 8 * round)));
  EXPECT_EQ(known(), sorted(a));
  heard("10.78.0.3", b);
  auto both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(known(), sorted(both));
  heard("10.78.0.4", {sa("10.78.0.4:1000")});
  EXPECT_EQ(known().size(), detail::kLanHintsPerId);
  EXPECT_EQ(known(), sorted(both));
}

// A host's address heard again keeps its place; once one of its addresses went unheard for kLanHintReplace, a
// fresh one of that host's (a peer come back on another port) takes that place; unheard for kLanHintAge, an
// address is gone.
TEST_F(LanHintsTest, PlacesGoToFreshAddressesOnlyOnceUnheard) {
  const auto a = eight("10.78.0.2", 1000);
  heard("10.78.0.2", a);
  now_ += detail::kLanHintReplace;
  const std::vector<SocketAddr> again(a.begin() + 1, a.end());  // all but a[0]
  heard("10.78.0.2", again);
  heard("10.78.0.2", {sa("10.78.0.2:2000"), sa("10.78.0.2:2001")});
  auto expected = again;
  expected.push_back(sa("10.78.0.2:2000"));
  EXPECT_EQ(known(), sorted(expected)) << "only the address unheard for the while gives way";
  EXPECT_EQ(hints_.known(id_, now_).front(), sa("10.78.0.2:2000")) << "most recently heard first";

  hints_.forget(id_, sa("10.78.0.2:2000"));
  EXPECT_EQ(known(), sorted(again));
  now_ += detail::kLanHintAge;
  heard("10.78.0.3", {sa("10.78.0.3:1000")});
  now_ += detail::kLanHintReplace;
  EXPECT_EQ(known(), std::vector{sa("10.78.0.3:1000")});
  now_ += detail::kLanHintAge;
  EXPECT_TRUE(known().empty());
}

}  // namespace
}  // namespace kiv::quic::testing
