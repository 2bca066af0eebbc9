// The guard of a server connection's path while ngtcp2 validates a NAT rebinding: which datagrams from a
// third address it reads as from the peer's old address, and when it lets the peer be followed again.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "kiv/quic/path_move_guard.hpp"

namespace kiv::quic::testing {
namespace {

using detail::PathMoveGuard;
using Verdict = PathMoveGuard::Verdict;

constexpr ngtcp2_duration kPto = 30 * NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp kStart = 1000 * NGTCP2_SECONDS;

// A loopback address at `port`, as ngtcp2 holds it.
struct Addr {
  sockaddr_in sa{};
  explicit Addr(uint16_t port) {
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ngtcp2_addr ng() { return {reinterpret_cast<ngtcp2_sockaddr*>(&sa), sizeof sa}; }
};

struct Paths {
  Addr a{1000};  // where the peer was
  Addr b{2000};  // its NAT's new port
  Addr c{3000};  // where it moves next
};

// The peer rebinds from a to b under its id; ngtcp2 validates b.
PathMoveGuard rebound(Paths& p) {
  PathMoveGuard g;
  g.after_read(p.a.ng(), p.b.ng(), true, kPto);
  return g;
}

TEST(PathMoveGuard, WhileTheRebindingIsValidatedAThirdAddressReadsAsTheOldOne) {
  Paths p;
  auto g = rebound(p);
  ASSERT_TRUE(g.holding());
  EXPECT_EQ(g.admit(p.b.ng(), p.b.ng(), kStart), Verdict::Deliver);
  EXPECT_EQ(g.admit(p.a.ng(), p.b.ng(), kStart), Verdict::Deliver);
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng(), kStart + 60 * NGTCP2_SECONDS), Verdict::DeliverAsOld);
  EXPECT_EQ(PathMoveGuard().admit(p.c.ng(), p.b.ng(), kStart), Verdict::Deliver);
  EXPECT_EQ(g.old_address().addrlen, sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(g.old_address().addr)->sin_port), 1000);
  EXPECT_EQ(g.redirected(), 1u);
}

TEST(PathMoveGuard, TheHoldEndsWithWhatEndsNgtcp2sValidations) {
  struct Case {
    const char* what;
    void (*after)(PathMoveGuard&, Paths&);
  };
  const Case cases[] = {
      {"the peer moved back to its old address",
       [](PathMoveGuard& g, Paths& p) { g.after_read(p.b.ng(), p.a.ng(), true, kPto); }},
      {"the validation failed (ngtcp2 went back to the old address)",
       [](PathMoveGuard& g, Paths&) { g.on_validation(false, kPto); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Paths p;
    auto g = rebound(p);
    c.after(g, p);
    EXPECT_FALSE(g.holding());
    EXPECT_EQ(g.admit(p.c.ng(), p.a.ng(), kStart), Verdict::Deliver);
  }
  // A move onto another id leaves nothing of the connection's own id in a validation.
  Paths p;
  PathMoveGuard g;
  g.after_read(p.a.ng(), p.b.ng(), false, kPto);
  EXPECT_FALSE(g.holding());
}

TEST(PathMoveGuard, AfterTheValidationTheHoldLastsThreePtoFromTheOldAddresssFirstCheck) {
  Paths p;
  auto g = rebound(p);
  g.on_validation(true, 2 * kPto);
  // No check of the old address yet (or ngtcp2 validates b once more): held however long it takes.
  g.on_write(p.b.ng(), kStart);
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng(), kStart + 60 * NGTCP2_SECONDS), Verdict::DeliverAsOld);
  // The check's first challenge: 3 PTO from that write round, the larger PTO of the two it was given.
  g.on_write(p.a.ng(), kStart);
  g.on_write(p.a.ng(), kStart + kPto);  // a later challenge does not move the start
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng(), kStart + 6 * kPto - 1), Verdict::DeliverAsOld);
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng(), kStart + 6 * kPto), Verdict::WriteThenDeliver);
  EXPECT_FALSE(g.holding());
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng(), kStart + 6 * kPto), Verdict::Deliver);
}

}  // namespace
}  // namespace kiv::quic::testing
