// The bound on open streams alone, with connections that only record what the bound asks of them. Each case
// is a sequence of steps across connections and parties; after each one the whole state reads as a line:
//   open P claims C [ours L [full]] | per connection: credit and open (or outside, released), owed, got (credit
//   granted), waited (ends whose credit was owed), ours, [its streams] | the parties' shares
// where a stream is o (counts as open), x (refused) or . (done), in the order the connection saw them.
#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/quic/open_stream_bound.hpp"

namespace kiv::quic::detail {
namespace {

// Stands in for a connection on the owner's side of the account: it answers the bound's three
// callbacks and counts what it is told. It sits behind a unique_ptr in the test because its
// account keeps a reference to it, which a move to another address would leave dangling.
struct FakeConn final : StreamAccount::Owner {
  FakeConn(OpenStreamBound& b, char name, std::string key, std::string addr, uint64_t credit)
      : bound(b), name(name), key(std::move(key)), addr(std::move(addr)), credit(credit) {}

  // Read by the bound when it hands out credit. Once the "closes" step clears the flag, what is
  // still owed here is dropped instead of paid: in the second case owed goes from 1 to 0 on the
  // next done, with got left at 1.
  bool takes_credit() const override { return open; }
  void grant_credit() override { ++granted; }
  // Gives up one stream per call, the newest that is the peer's and still counted. Searching from
  // the back is what makes it the newest. The party passed in is ignored, since a stream here
  // counts for both parties of the connection.
  bool give_room(const std::string&) override {
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if ((*it)->peers() && (*it)->counted()) {
        // Calls back into the bound while it is still admitting another connection's stream. The
        // evicted hold stops being counted but stays in the list, so a second request takes the
        // next older one: [ooo], then [oox], then [oxx].
        bound.evict(account, **it);
        return true;
      }
    }
    // Nothing was freed: the streams left here are ours, refused or done, so the caller must not
    // count on room from this connection.
    return false;
  }

  OpenStreamBound& bound;
  char name;
  std::string key, addr;
  // The credit passed to join and nothing more; it is not updated afterwards. The running figure
  // is account.credit(), which falls from 2 to 0 over two peer streams in the first case while
  // this stays 2.
  uint64_t credit;
  bool open = true;
  // Kept by the test because an account reads as not joined both before its join and after its
  // release; this tells "outside" from "released" in the rendered line.
  bool released = false;
  uint64_t granted = 0;
  uint64_t waited = 0;  // stream ends whose credit was owed
  // Holds are kept after they are done or refused, so that the index in a "done" step keeps its
  // meaning, and are allocated singly so that their addresses survive growth of the vector.
  std::vector<std::unique_ptr<StreamHold>> streams;
  StreamAccount account{*this};
};

// The key and the address are two separate parties, and a peer's stream adds one to the share of
// both. Connections with equal values pool their shares: s and t, with 3 streams and 1, read as S
// 4 X 4.
struct Conn {
  char name;
  const char* key;
  const char* addr;
  uint64_t credit;  // what its peer holds on joining
};

// The expected text covers the whole state, so a step also pins down the connections it does not
// touch.
struct Step {
  const char* what;  // "<conn> joins|peer|ours|closes|releases", "<conn> done <stream>"
  const char* expect;
};

// The order of conns fixes the order of rendering, while the order of joining comes from the
// steps: in the eviction case s is listed first but t joins first.
struct Case {
  const char* name;
  // Limits the peers' open streams and ours separately: with max 2, two peer streams and one of
  // ours are open together. Claims may exceed it, as when two connections join with credit 2 each
  // and claims reads 4.
  size_t max;
  std::vector<Conn> conns;
  std::vector<Step> steps;
};

// Claims are the unused credit of the joined connections plus their peers' open streams: credit 1
// and open 1 beside credit 2 and open 0 give 4. Zero figures are left out, so an expected line
// that lacks "owed" asserts that nothing is owed.
std::string render(const OpenStreamBound& b, const std::vector<std::unique_ptr<FakeConn>>& conns) {
  std::string out = fmt::format("open {} claims {}", b.peer_open(), b.peer_claims());
  if (b.local_open() > 0) out += fmt::format(" ours {}{}", b.local_open(), b.local_full() ? " full" : "");
  std::vector<std::string> parties;
  for (const auto& c : conns) {
    const StreamAccount& a = c->account;
    out += fmt::format(" | {}", c->name);
    // Credit is printed even at zero for a joined connection, since running out of it is a state
    // the cases check.
    out += a.joined() ? fmt::format(" credit {} open {}", a.credit(), a.peer_open())
                      : (c->released ? " released" : " outside");
    if (a.owed() > 0) out += fmt::format(" owed {}", a.owed());
    if (c->granted > 0) out += fmt::format(" got {}", c->granted);
    if (c->waited > 0) out += fmt::format(" waited {}", c->waited);
    if (a.local_open() > 0) out += fmt::format(" ours {}", a.local_open());
    if (!c->streams.empty()) {
      out += " [";
      // The order of the tests matters only for reading: counted comes first, so a hold still
      // counted after its connection's release shows as o until its done step. An evicted stream
      // shows as x, like one refused on arrival.
      for (const auto& h : c->streams) out += h->counted() ? 'o' : h->refused() ? 'x' : h->done() ? '.' : '?';
      out += "]";
    }
    for (const std::string& p : {c->key, c->addr}) {
      // Parties are listed once, in order of first appearance, so the shares come out in a fixed
      // order and a party common to two connections is not printed twice.
      if (std::find(parties.begin(), parties.end(), p) == parties.end()) parties.push_back(p);
    }
  }
  std::string shares;
  for (const auto& p : parties) {
    // Shares hold peers' streams alone; a connection with nothing but streams of ours adds nothing
    // here.
    if (size_t n = b.shares().held_by(p); n > 0) shares += fmt::format("{}{} {}", shares.empty() ? "" : " ", p, n);
  }
  if (!shares.empty()) out += " | " + shares;
  return out;
}

class OpenStreamBoundTest : public ::testing::TestWithParam<Case> {};

TEST_P(OpenStreamBoundTest, EachStepLeavesTheBoundAsExpected) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  // Declared before the connections so that it is destroyed after them: they hold references to
  // it.
  OpenStreamBound bound(c.max);
  std::vector<std::unique_ptr<FakeConn>> conns;
  // Connections are all built up front, before any joins, which is why the later ones read as
  // "outside" in the early steps.
  for (const Conn& k : c.conns) conns.push_back(std::make_unique<FakeConn>(bound, k.name, k.key, k.addr, k.credit));
  auto conn = [&](char name) -> FakeConn& {
    for (auto& f : conns) {
      if (f->name == name) return *f;
    }
    // There is no connection to return a reference to, so a mistyped name in the table ends the
    // case with an exception.
    throw std::runtime_error(fmt::format("no connection {}", name));
  };
  for (const Step& step : c.steps) {
    SCOPED_TRACE(step.what);
    // Extraction skips spaces, so "a done 2" gives the name 'a', the verb "done" and, further
    // down, the index 2.
    std::istringstream in(step.what);
    char name = 0;
    std::string verb;
    in >> name >> verb;
    FakeConn& f = conn(name);
    if (verb == "joins") {
      bound.join(f.account, ConnParties{f.key, f.addr}, f.credit);
    } else if (verb == "peer") {
      // The hold is stored before the bound rules on it, so a refused stream takes an index too
      // and can be finished by a later "done".
      f.streams.push_back(std::make_unique<StreamHold>());
      const bool admitted = bound.admit_peer(f.account, *f.streams.back());
      EXPECT_EQ(admitted, f.streams.back()->counted());
    } else if (verb == "ours") {
      f.streams.push_back(std::make_unique<StreamHold>());
      // Needs no earlier join: the last case opens two streams of ours while its connection is
      // still outside.
      bound.open_local(f.account, *f.streams.back());
    } else if (verb == "done") {
      // Counts from 0 over the peer's streams and ours together, in the order they were opened.
      size_t i = 0;
      in >> i;
      ASSERT_LT(i, f.streams.size());
      StreamHold& h = *f.streams[i];
      // Must be read before done(), which ends the counting. The check on local_open() covers a
      // released connection: its hold still reads as counted, but the release already gave the
      // room back, so done must not report it again.
      const bool was_ours = !h.peers() && h.counted() && f.account.local_open() > 0;
      const auto done = bound.done(f.account, h);
      EXPECT_EQ(done.local_room, was_ours);
      // Counts ends whose credit was not returned directly, even if the same call then pays out a
      // credit owed. In the second case "a done 0" raises both got and waited.
      if (done.credit_owed) ++f.waited;
    } else if (verb == "closes") {
      // The bound is not told; it finds out through takes_credit() when it next pays what is owed,
      // so this step leaves the rendered line unchanged.
      f.open = false;
    } else if (verb == "releases") {
      // The holds stay in the list, so later steps can check that finishing them changes no count
      // a second time.
      bound.release(f.account);
      f.released = true;
    } else {
      FAIL() << "unknown step";
    }
    EXPECT_EQ(render(bound, conns), step.expect);
  }
}

// Credit returns at once if claims stay within the bound or the connection is under its share. In
// the third case, with max 8, a gets its credit back although claims return to 10, while b's waits
// at claims 9. Release of a lowers them to 8, still no room; once b's next stream ends they are 7,
// and one of the two credits owed is paid.
const Case kCases[] = {
    {"credit comes back at once while the bound has room; a release gives back all, a later done nothing",
     4,
     {{'a', "A", "X", 2}},
     {
         {"a joins", "open 0 claims 2 | a credit 2 open 0"},
         {"a peer", "open 1 claims 2 | a credit 1 open 1 [o] | A 1 X 1"},
         {"a peer", "open 2 claims 2 | a credit 0 open 2 [oo] | A 2 X 2"},
         {"a done 0", "open 1 claims 2 | a credit 1 open 1 got 1 [.o] | A 1 X 1"},
         {"a ours", "open 1 claims 2 ours 1 | a credit 1 open 1 got 1 ours 1 [.oo] | A 1 X 1"},
         {"a done 2", "open 1 claims 2 | a credit 1 open 1 got 1 [.o.] | A 1 X 1"},
         {"a done 2", "open 1 claims 2 | a credit 1 open 1 got 1 [.o.] | A 1 X 1"},
         {"a releases", "open 0 claims 0 | a released got 1 [.o.]"},
         {"a done 1", "open 0 claims 0 | a released got 1 [...]"},
     }},
    {"past the bound a peer's stream is refused, its credit waits in turn, and a closing one leaves the turn",
     2,
     {{'a', "A", "X", 3}},
     {
         {"a joins", "open 0 claims 3 | a credit 3 open 0"},
         {"a peer", "open 1 claims 3 | a credit 2 open 1 [o] | A 1 X 1"},
         {"a peer", "open 2 claims 3 | a credit 1 open 2 [oo] | A 2 X 2"},
         {"a peer", "open 2 claims 2 | a credit 0 open 2 [oox] | A 2 X 2"},
         {"a done 2", "open 2 claims 2 | a credit 0 open 2 owed 1 waited 1 [oox] | A 2 X 2"},
         {"a done 0", "open 1 claims 2 | a credit 1 open 1 owed 1 got 1 waited 2 [.ox] | A 1 X 1"},
         {"a closes", "open 1 claims 2 | a credit 1 open 1 owed 1 got 1 waited 2 [.ox] | A 1 X 1"},
         {"a done 1", "open 0 claims 1 | a credit 1 open 0 got 1 waited 2 [..x]"},
     }},
    {"a connection under its share gets its credit whatever others hold; one over it waits for room",
     8,
     {{'a', "A", "X", 1}, {'b', "B", "Y", 9}},
     {
         {"a joins", "open 0 claims 1 | a credit 1 open 0 | b outside"},
         {"b joins", "open 0 claims 10 | a credit 1 open 0 | b credit 9 open 0"},
         {"a peer", "open 1 claims 10 | a credit 0 open 1 [o] | b credit 9 open 0 | A 1 X 1"},
         {"a done 0", "open 0 claims 10 | a credit 1 open 0 got 1 [.] | b credit 9 open 0"},
         {"b peer", "open 1 claims 10 | a credit 1 open 0 got 1 [.] | b credit 8 open 1 [o] | B 1 Y 1"},
         {"b done 0", "open 0 claims 9 | a credit 1 open 0 got 1 [.] | b credit 8 open 0 owed 1 waited 1 [.]"},
         {"a releases", "open 0 claims 8 | a released got 1 [.] | b credit 8 open 0 owed 1 waited 1 [.]"},
         {"b peer", "open 1 claims 8 | a released got 1 [.] | b credit 7 open 1 owed 1 waited 1 [.o] | B 1 Y 1"},
         {"b done 1", "open 0 claims 8 | a released got 1 [.] | b credit 8 open 0 owed 1 got 1 waited 2 [..]"},
     }},
    {"those owed credit before go first, even once there is room",
     3,
     {{'a', "A", "X", 2}, {'b', "B", "Y", 2}},
     {
         {"a joins", "open 0 claims 2 | a credit 2 open 0 | b outside"},
         {"b joins", "open 0 claims 4 | a credit 2 open 0 | b credit 2 open 0"},
         {"a peer", "open 1 claims 4 | a credit 1 open 1 [o] | b credit 2 open 0 | A 1 X 1"},
         {"a peer", "open 2 claims 4 | a credit 0 open 2 [oo] | b credit 2 open 0 | A 2 X 2"},
         {"b peer", "open 3 claims 4 | a credit 0 open 2 [oo] | b credit 1 open 1 [o] | A 2 X 2 B 1 Y 1"},
         {"a done 0",
          "open 2 claims 3 | a credit 0 open 1 owed 1 waited 1 [.o] | b credit 1 open 1 [o] | A 1 X 1 B 1 Y 1"},
         {"b done 0", "open 1 claims 3 | a credit 1 open 1 got 1 waited 1 [.o] | b credit 1 open 0 owed 1 waited 1 [.] | A 1 X 1"},
     }},
    {"a release pays who is owed from what it gave back, streams of ours with it",
     2,
     {{'a', "A", "X", 2}, {'b', "B", "Y", 2}},
     {
         {"a joins", "open 0 claims 2 | a credit 2 open 0 | b outside"},
         {"b joins", "open 0 claims 4 | a credit 2 open 0 | b credit 2 open 0"},
         {"a peer", "open 1 claims 4 | a credit 1 open 1 [o] | b credit 2 open 0 | A 1 X 1"},
         {"a ours", "open 1 claims 4 ours 1 | a credit 1 open 1 ours 1 [oo] | b credit 2 open 0 | A 1 X 1"},
         {"b peer", "open 2 claims 4 ours 1 | a credit 1 open 1 ours 1 [oo] | b credit 1 open 1 [o] | A 1 X 1 B 1 Y 1"},
         {"b done 0", "open 1 claims 3 ours 1 | a credit 1 open 1 ours 1 [oo] | b credit 1 open 0 owed 1 waited 1 [.] | A 1 X 1"},
         {"a releases", "open 0 claims 2 | a released [oo] | b credit 2 open 0 got 1 waited 1 [.]"},
         {"a done 0", "open 0 claims 2 | a released [.o] | b credit 2 open 0 got 1 waited 1 [.]"},
         {"a done 1", "open 0 claims 2 | a released [..] | b credit 2 open 0 got 1 waited 1 [.]"},
     }},
    {"at the full bound a party under its share takes the room of the newest stream of the one holding the most",
     4,
     {{'s', "S", "X", 10}, {'t', "S", "X", 10}, {'a', "A", "Y", 10}},
     {
         // t first: the connection of the party that gives room is the one holding the most, not the oldest.
         {"t joins", "open 0 claims 10 | s outside | t credit 10 open 0 | a outside"},
         {"s joins", "open 0 claims 20 | s credit 10 open 0 | t credit 10 open 0 | a outside"},
         {"a joins", "open 0 claims 30 | s credit 10 open 0 | t credit 10 open 0 | a credit 10 open 0"},
         {"s peer", "open 1 claims 30 | s credit 9 open 1 [o] | t credit 10 open 0 | a credit 10 open 0 | S 1 X 1"},
         {"s peer", "open 2 claims 30 | s credit 8 open 2 [oo] | t credit 10 open 0 | a credit 10 open 0 | S 2 X 2"},
         {"s peer",
          "open 3 claims 30 | s credit 7 open 3 [ooo] | t credit 10 open 0 | a credit 10 open 0 | S 3 X 3"},
         {"t peer",
          "open 4 claims 30 | s credit 7 open 3 [ooo] | t credit 9 open 1 [o] | a credit 10 open 0 | S 4 X 4"},
         // Over its share, the stranger's own next is refused.
         {"t peer",
          "open 4 claims 29 | s credit 7 open 3 [ooo] | t credit 8 open 1 [ox] | a credit 10 open 0 | S 4 X 4"},
         // The stranger's connection with the most gives its newest, twice; then a is at its share too.
         {"a peer",
          "open 4 claims 28 | s credit 7 open 2 [oox] | t credit 8 open 1 [ox] | a credit 9 open 1 [o] | S 3 X 3 A 1 "
          "Y 1"},
         {"a peer",
          "open 4 claims 27 | s credit 7 open 1 [oxx] | t credit 8 open 1 [ox] | a credit 8 open 2 [oo] | S 2 X 2 A 2 "
          "Y 2"},
         {"a peer",
          "open 4 claims 26 | s credit 7 open 1 [oxx] | t credit 8 open 1 [ox] | a credit 7 open 2 [oox] | S 2 X 2 A "
          "2 Y 2"},
         // An evicted stream's credit comes back once it is done: owed here, the bound being full.
         {"s done 2",
          "open 4 claims 26 | s credit 7 open 1 owed 1 waited 1 [oxx] | t credit 8 open 1 [ox] | a credit 7 open 2 [oox] | S 2 "
          "X 2 A 2 Y 2"},
     }},
    {"streams of ours count apart, up to the bound, with no join",
     2,
     {{'a', "A", "X", 1}},
     {
         {"a ours", "open 0 claims 0 ours 1 | a outside ours 1 [o]"},
         {"a ours", "open 0 claims 0 ours 2 full | a outside ours 2 [oo]"},
         {"a done 0", "open 0 claims 0 ours 1 | a outside ours 1 [.o]"},
         {"a joins", "open 0 claims 1 ours 1 | a credit 1 open 0 ours 1 [.o]"},
         {"a peer", "open 1 claims 1 ours 1 | a credit 0 open 1 ours 1 [.oo] | A 1 X 1"},
     }},
};

// Tests are named by position because the sentences in name hold spaces and punctuation, which
// test names do not allow. Inserting a case in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Sequences, OpenStreamBoundTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return fmt::format("case{}", info.index); });

}  // namespace
}  // namespace kiv::quic::detail
