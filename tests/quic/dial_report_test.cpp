// What a failed dial says, from the failures of its attempts: the most telling one with where it came from,
// the silent addresses and the untried ones, each list cut short after three.
#include <gtest/gtest.h>

#include "kiv/quic/dial_report.hpp"

namespace kiv::quic::testing {
namespace report_texts {
namespace {

using detail::DialReport;
using Rank = detail::ConnImpl::DialFailure;

SocketAddr at(uint16_t port) { return SocketAddr(asio::ip::address_v4({10, 77, 0, 2}), port); }

// The arguments of one DialReport::failed call kept as plain data, so that a case can list several
// in the order they are reported.
struct Failure {
  uint16_t port;
  ErrorKind kind;
  const char* message;
  // The cases below pin the order: PeerAnswered outranks UnprovenAnswer, which outranks WrongKey,
  // which outranks NoAnswer.
  Rank rank;
  // Needed beside the rank because two NoAnswer failures can differ: in the last case the silent
  // one only adds its address to "no answer from", while the other supplies the message.
  bool silent;
};

const Failure kSilent1{1, ErrorKind::Connect, "handshake timed out", Rank::NoAnswer, true};
const Failure kSilent2{2, ErrorKind::Connect, "handshake timed out", Rank::NoAnswer, true};
const Failure kSilent3{3, ErrorKind::Connect, "handshake timed out", Rank::NoAnswer, true};
const Failure kSilent4{4, ErrorKind::Connect, "handshake timed out", Rank::NoAnswer, true};
const Failure kSilent5{5, ErrorKind::Connect, "handshake timed out", Rank::NoAnswer, true};
const Failure kWrongKey{6, ErrorKind::Connect, "handshake failed: peer key does not match the dialed id", Rank::WrongKey, false};
const Failure kUnproven{7, ErrorKind::Connect, "handshake refused by peer: X", Rank::UnprovenAnswer, false};
const Failure kRefused{8, ErrorKind::Connect, "handshake refused by peer: busy", Rank::PeerAnswered, false};
// Rank and silent flag are the same as for the timeouts, so only the kind and message set this
// apart, and the expected text names no address.
const Failure kClosedHere{9, ErrorKind::LocallyClosed, "endpoint closed", Rank::NoAnswer, true};
const Failure kCancelled{10, ErrorKind::Cancelled, "operation cancelled", Rank::NoAnswer, true};

TEST(DialReport, SaysTheMostTellingFailureAndTheAddressesBesideIt) {
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    std::vector<uint16_t> untried;
    ErrorKind kind;
    std::string message;
    // True just for the case with a PeerAnswered failure, whose expected message also drops the
    // silent address and the untried port 9.
    bool decided;
  };
  // Cut lists count what they leave out: five silent addresses give three names and "2 more", four
  // untried ones give three names and "1 more". Named addresses keep the order they were reported
  // in.
  const std::vector<Case> cases = {
      {"one silent address", {kSilent1}, {}, ErrorKind::Connect, "handshake timed out: no answer from 10.77.0.2:1", false},
      {"five silent addresses, three named", {kSilent1, kSilent2, kSilent3, kSilent4, kSilent5}, {}, ErrorKind::Connect,
       "handshake timed out: no answer from 10.77.0.2:1, 10.77.0.2:2, 10.77.0.2:3 and 2 more", false},
      {"a wrong key beats silence", {kSilent1, kWrongKey, kSilent2}, {}, ErrorKind::Connect,
       "handshake failed: peer key does not match the dialed id (10.77.0.2:6); no answer from 10.77.0.2:1, 10.77.0.2:2",
       false},
      {"an unproven refusal beats a wrong key", {kWrongKey, kUnproven}, {}, ErrorKind::Connect,
       "handshake refused by peer: X (10.77.0.2:7, before the key was proven)", false},
      {"a refusal after the proof is the peer's word, as it came", {kSilent1, kUnproven, kRefused}, {9}, ErrorKind::Connect,
       "handshake refused by peer: busy", true},
      {"untried addresses are listed", {kSilent1}, {2, 3, 4, 5}, ErrorKind::Connect,
       "handshake timed out: no answer from 10.77.0.2:1; not tried: 10.77.0.2:2, 10.77.0.2:3, 10.77.0.2:4 and 1 more",
       false},
      {"our own close is no silence and reads as it came", {kClosedHere}, {}, ErrorKind::Connect, "endpoint closed", false},
      {"a cancel stays a cancel", {kCancelled}, {}, ErrorKind::Cancelled, "operation cancelled", false},
      {"of equal rank an answer tells more than a silence", {kSilent1, {2, ErrorKind::Connect, "handshake failed: alert", Rank::NoAnswer, false}},
       {}, ErrorKind::Connect, "handshake failed: alert (10.77.0.2:2); no answer from 10.77.0.2:1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialReport r;
    EXPECT_TRUE(r.empty());
    // The wrong-key case reports its winner between two silent failures, so taking simply the
    // first or the last failure would not pass.
    for (const auto& f : c.failures) r.failed(at(f.port), QuicError{f.kind, f.message, 0, {}}, f.rank, f.silent);
    for (uint16_t p : c.untried) r.untried(at(p));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.decided(), c.decided);
    const QuicError e = r.error();
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace report_texts
}  // namespace kiv::quic::testing
