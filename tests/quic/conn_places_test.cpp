// The room rule of the bound on connections (and, by the same counts, on open streams): whether a newcomer at
// a full bound gets room, from which party, and at which address that party gives it.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/quic/conn_places.hpp"

namespace kiv::quic::testing {
namespace {

using detail::ConnParties;
using detail::ConnPlaces;

constexpr size_t kMax = 16;

ConnParties at(const std::string& key, const std::string& addr) { return {"key " + key, "address " + addr}; }

struct Held {
  ConnParties who;
  size_t n;
};

TEST(ConnPlacesTest, ANewcomerGetsRoomFromTheKeyHoldingTheMostAtItsAddress) {
  struct Case {
    const char* what;
    std::vector<Held> held;  // filling the bound
    ConnParties newcomer;
    bool room;
    std::string giver;     // when room: how the giver's name starts
    std::string gives_at;  // the address the giver's place goes from, when room ("" for any)
  };
  std::vector<Held> one_host;  // four keys of one host, each over IPv4 and IPv6
  for (int k = 0; k < 4; ++k) {
    one_host.push_back({at(fmt::format("k{}", k), "127.0.0.1"), 2});
    one_host.push_back({at(fmt::format("k{}", k), "::/64"), 2});
  }
  std::vector<Held> lopsided = one_host;  // k0 holding more at IPv4 than the others
  lopsided[0].n = 3;
  lopsided[2].n = 1;
  std::vector<Held> flood;  // throw-away keys of one address, a place each
  for (size_t k = 0; k < kMax; ++k) flood.push_back({at(fmt::format("t{}", k), "127.0.0.2"), 1});
  std::vector<Held> flood_and_one;  // the same, but one key of theirs holding a few
  for (size_t k = 0; k < kMax - 4; ++k) flood_and_one.push_back({at(fmt::format("t{}", k), "127.0.0.2"), 1});
  flood_and_one.push_back({at("big", "127.0.0.2"), 4});
  const Case cases[] = {
      {"a fifth key of a host whose keys hold places over both families", one_host, at("k4", "127.0.0.1"), true,
       "key k", "address 127.0.0.1"},
      {"the same, the key holding the most at the address giving", lopsided, at("k4", "127.0.0.1"), true, "key k0",
       "address 127.0.0.1"},
      {"a key of a host already at its share", one_host, at("k1", "127.0.0.1"), false, "", ""},
      {"a throw-away key of a flooding address", flood, at("t99", "127.0.0.2"), false, "", ""},
      {"a throw-away key, one of the flood's keys holding a few", flood_and_one, at("t99", "127.0.0.2"), true,
       "key big", "address 127.0.0.2"},
      {"a key of another address, however small the flood makes a key's share", flood, at("real", "127.0.0.3"),
       true, "address 127.0.0.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConnPlaces places(kMax);
    for (const auto& h : c.held)
      for (size_t i = 0; i < h.n; ++i) places.take(h.who);
    ASSERT_TRUE(places.full());
    EXPECT_EQ(places.under_share(c.newcomer), c.room);
    if (!c.room) continue;
    const auto giver = places.giver(c.newcomer);
    ASSERT_TRUE(giver);
    EXPECT_TRUE(giver->starts_with(c.giver)) << *giver;
    EXPECT_EQ(places.gives_at(*giver, c.newcomer).value_or(""), c.gives_at);
  }
}

}  // namespace
}  // namespace kiv::quic::testing
