// The guard of a server connection's path after a NAT rebinding: which datagrams from a third address it
// hands to ngtcp2 as from the peer's old address, and what ends that.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "kiv/quic/path_move_guard.hpp"

namespace kiv::quic::testing {
namespace {

using detail::PathMoveGuard;
using Verdict = PathMoveGuard::Verdict;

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

uint16_t port_of(const ngtcp2_addr& a) { return ntohs(reinterpret_cast<const sockaddr_in*>(a.addr)->sin_port); }

struct Paths {
  Addr a{1000};  // where the peer was
  Addr b{2000};  // its NAT's new port
  Addr c{3000};  // where it moves next
};

ngtcp2_cid id_of(uint8_t n) {
  ngtcp2_cid id;
  const uint8_t bytes[4] = {n, n, n, n};
  ngtcp2_cid_init(&id, bytes, sizeof bytes);
  return id;
}

// A read by ngtcp2 that took its path from `before` to `after`, under the same id we send with or another.
void read_by_ngtcp2(PathMoveGuard& g, Addr& before, Addr& after, bool same_id) {
  g.before_read(before.ng(), id_of(1));
  g.after_read(after.ng(), id_of(same_id ? 1 : 2));
}

// The peer rebinds from a to b under its id; ngtcp2 validates b.
PathMoveGuard rebound(Paths& p) {
  PathMoveGuard g;
  EXPECT_EQ(g.admit(p.b.ng(), p.a.ng()), Verdict::Deliver);
  read_by_ngtcp2(g, p.a, p.b, true);
  return g;
}

// A datagram from c is read as from a, and ngtcp2 takes it as the peer's move back there.
void moved_back_from_c(PathMoveGuard& g, Paths& p) {
  ASSERT_EQ(g.admit(p.c.ng(), p.b.ng()), Verdict::DeliverAsOld);
  g.on_validation(NGTCP2_PATH_VALIDATION_RESULT_ABORTED);
  read_by_ngtcp2(g, p.b, p.a, true);
}

TEST(PathMoveGuard, AfterARebindingAThirdAddressReadsAsTheOldOne) {
  Paths p;
  auto g = rebound(p);
  ASSERT_TRUE(g.holding());
  EXPECT_EQ(g.admit(p.b.ng(), p.b.ng()), Verdict::Deliver);
  EXPECT_EQ(g.admit(p.a.ng(), p.b.ng()), Verdict::Deliver);
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng()), Verdict::DeliverAsOld);
  EXPECT_EQ(port_of(g.old_address()), 1000);
  EXPECT_EQ(g.redirected(), 1u);
  // A move onto another id of the peer's leaves nothing of the connection's own in a validation.
  PathMoveGuard other;
  EXPECT_EQ(other.admit(p.b.ng(), p.a.ng()), Verdict::Deliver);
  read_by_ngtcp2(other, p.a, p.b, false);
  EXPECT_FALSE(other.holding());
  EXPECT_EQ(other.admit(p.c.ng(), p.b.ng()), Verdict::Deliver);
}

TEST(PathMoveGuard, TheHoldEndsWhenNgtcp2HasNothingOfTheRebindingToValidate) {
  struct Case {
    const char* what;
    void (*after)(PathMoveGuard&, Paths&);
  };
  const Case cases[] = {
      {"a datagram from a third address, read as from the old one, moved the peer back", moved_back_from_c},
      {"so did one in ngtcp2's second validation of the new address",
       [](PathMoveGuard& g, Paths& p) {
         g.on_validation(NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
         moved_back_from_c(g, p);
       }},
      {"the peer itself went back",
       [](PathMoveGuard& g, Paths& p) {
         ASSERT_EQ(g.admit(p.a.ng(), p.b.ng()), Verdict::Deliver);
         g.on_validation(NGTCP2_PATH_VALIDATION_RESULT_ABORTED);
         read_by_ngtcp2(g, p.b, p.a, true);
       }},
      {"the validation failed (ngtcp2 went back to the old address)",
       [](PathMoveGuard& g, Paths&) { g.on_validation(NGTCP2_PATH_VALIDATION_RESULT_FAILURE); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Paths p;
    auto g = rebound(p);
    c.after(g, p);
    EXPECT_FALSE(g.holding());
    EXPECT_EQ(g.admit(p.c.ng(), p.a.ng()), Verdict::Deliver);
  }
}

// ngtcp2 checks the old address after its validation succeeded, for a time no callback ends: the hold goes
// on. A datagram read as from the old address moves nothing while it lasts, and after it is a rebinding back
// there, which the peer's next datagram undoes.
TEST(PathMoveGuard, AfterTheValidationTheHoldOutlastsTheCheckOfTheOldAddress) {
  Paths p;
  auto g = rebound(p);
  g.on_validation(NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  ASSERT_EQ(g.admit(p.c.ng(), p.b.ng()), Verdict::DeliverAsOld);
  read_by_ngtcp2(g, p.b, p.b, true);  // during the check
  EXPECT_TRUE(g.holding());
  ASSERT_EQ(g.admit(p.c.ng(), p.b.ng()), Verdict::DeliverAsOld);
  read_by_ngtcp2(g, p.b, p.a, true);  // after it: no validation to abort
  ASSERT_TRUE(g.holding());
  EXPECT_EQ(port_of(g.old_address()), 2000);
  ASSERT_EQ(g.admit(p.c.ng(), p.a.ng()), Verdict::DeliverAsOld);
  g.on_validation(NGTCP2_PATH_VALIDATION_RESULT_ABORTED);
  read_by_ngtcp2(g, p.a, p.b, true);
  EXPECT_FALSE(g.holding());
  EXPECT_EQ(g.admit(p.c.ng(), p.b.ng()), Verdict::Deliver);
}

}  // namespace
}  // namespace kiv::quic::testing
