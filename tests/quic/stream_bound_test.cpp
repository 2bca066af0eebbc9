// The endpoint's bounds on what peers make it hold, made small here (the real ones: kMaxOpenStreams streams
// each way, kMaxConnections connections). A stream counts as open until the peer's direction has ended and
// been read: past the bound a peer's stream is refused (when credit it already held takes it there) or waits
// for credit, an open of the endpoint's own waits for room, an accepted connection is refused with a close that
// says so, and a dial of the endpoint's own takes the place of another.
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/quic/datagram_sender.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"
#include "support/stderr_capture.hpp"

namespace kiv::quic::testing {
namespace {

using testing_support::eventually;

class StreamBound : public QuicTest {
 protected:
  Endpoint bind_bounded(size_t streams, size_t conns = kMaxConnections) {
    BindOptions o = options({"kiv-core/net/0"});
    o.max_open_streams = streams;
    o.max_connections = conns;
    return bind_with(o);
  }

  // Opens a stream on `c` and writes one byte on it.
  Stream open_with_byte(Connection& c) {
    return run<Stream>([&]() -> Task<Stream> {
      auto s = co_await c.open_stream();
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (!s) co_return Stream{};
      uint8_t x = 'x';
      EXPECT_TRUE(co_await s->write_all(std::span(&x, 1)));
      co_return *s;
    });
  }

  // Accepts the next stream on `c` and reads its first byte.
  Stream accept_with_byte(Connection& c) {
    return run<Stream>([&]() -> Task<Stream> {
      auto s = co_await c.accept_stream();
      EXPECT_TRUE(s) << (s ? "" : s.error().message);
      if (!s) co_return Stream{};
      uint8_t x = 0;
      EXPECT_TRUE(co_await s->read_exact(std::span(&x, 1)));
      co_return *s;
    });
  }

  // Finishes `from` and reads `to` to its end: the peer's direction of `to` has ended and been read.
  void finish_and_drain(Stream& from, Stream& to) {
    auto drained = run<Result<std::vector<uint8_t>>>([&]() -> Task<Result<std::vector<uint8_t>>> {
      (void)co_await from.finish();
      co_return co_await to.read_to_end(16);
    });
    EXPECT_TRUE(drained) << drained.error().message;
  }

  // An open left running on a worker: its outcome, published once it is there.
  struct LaterOpen {
    std::optional<Result<Stream>> result;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<LaterOpen> open_later(Connection c) {
    auto later = std::make_shared<LaterOpen>();
    runtime::spawn(rt_->executor(), [](Connection c, std::shared_ptr<LaterOpen> later) -> Task<void> {
      later->result = co_await c.open_stream();
      later->done = true;
    }(std::move(c), later), "later open");
    return later;
  }
};

TEST_F(StreamBound, APeersStreamsPastTheBoundAreRefusedThenWaitForCredit) {
  constexpr size_t kBound = 8;
  testing_support::StderrCapture captured;
  Endpoint a = bind(), b = bind_bounded(kBound);
  auto [ca, cb] = connect_pair(a, b);
  std::vector<Stream> sent, got;
  for (size_t i = 0; i < kBound; ++i) {
    sent.push_back(open_with_byte(ca));
    got.push_back(accept_with_byte(cb));
  }
  // The rest of the connection's initial credit: each stream is reset and stopped, never accepted.
  for (size_t i = kBound; i < 100; ++i) {
    Stream s = open_with_byte(ca);
    auto r = run<Result<size_t>>([&]() -> Task<Result<size_t>> {
      uint8_t buf[1];
      co_return co_await s.read(buf);
    });
    ASSERT_FALSE(r) << "stream " << i + 1 << " was not refused";
    EXPECT_EQ(r.error().kind, ErrorKind::StreamReset);
    EXPECT_EQ(r.error().code, kStreamRefusedCode);
    // Every later operation of the opener says so too, not just that the stream is closed.
    EXPECT_EQ(r.error().message, "stream refused by peer: its bound on open streams was reached");
    uint8_t more = 'z';
    auto w = run<Result<void>>([&]() { return s.write_all(std::span(&more, 1)); });
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "stream refused by peer: its bound on open streams was reached");
    auto f = run<Result<void>>([&]() { return s.finish(); });
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "stream refused by peer: its bound on open streams was reached");
  }
  // No credit comes back while the peer's eight streams are open: the next open waits.
  auto later = open_later(ca);
  ASSERT_TRUE(eventually([&] { return ca.open_wait() == OpenWait::PeerLimit; }));
  EXPECT_FALSE(later->done);
  // One of them ends and is read: its credit lets the waiting open through, and the peer takes the stream.
  finish_and_drain(sent[0], got[0]);
  ASSERT_TRUE(eventually([&] { return later->done.load(); }));
  ASSERT_TRUE(*later->result) << later->result->error().message;
  Stream next = **later->result;
  uint8_t x = 'y';
  ASSERT_TRUE(run<Result<void>>([&]() { return next.write_all(std::span(&x, 1)); }));
  Stream taken = accept_with_byte(cb);
  EXPECT_EQ(taken.id(), next.id());
  const std::string lines = captured.text();
  EXPECT_NE(lines.find("QUIC: refused a stream of"), std::string::npos) << lines;
  EXPECT_NE(lines.find("waits for credit"), std::string::npos) << lines;
}

// 83 connections hold 8,300 of credit at the start, past the bound of 8,192 the peer keeps: each connection
// still carries any number of streams, since one under its share of the bound gets its credit back.
TEST_F(StreamBound, ACreditBoundOthersHoldUnusedLeavesNoConnectionWaiting) {
  constexpr size_t kConns = 83;
  constexpr size_t kStreams = 150;
  Endpoint a = bind(), b = bind();
  const EndpointAddr to = testing_support::v4_only(b.addr());
  std::vector<std::pair<Connection, Connection>> conns;
  for (size_t i = 0; i < kConns; ++i) {
    conns.push_back(connect_pair_at(a, b, to));
    ASSERT_TRUE(conns.back().first && conns.back().second) << "connection " << i + 1;
  }
  auto& [ca, cb] = conns[kConns / 2];
  for (size_t i = 0; i < kStreams; ++i) {
    auto later = open_later(ca);
    ASSERT_TRUE(eventually([&] { return later->done.load(); }, std::chrono::seconds(10)))
        << "open " << i + 1 << " still waits for credit";
    ASSERT_TRUE(*later->result) << later->result->error().message;
    Stream sent = **later->result;
    uint8_t x = 'x';
    ASSERT_TRUE(run<Result<void>>([&]() { return sent.write_all(std::span(&x, 1)); }));
    Stream got = accept_with_byte(cb);
    finish_and_drain(sent, got);
  }
}

TEST_F(StreamBound, AnOpenPastTheEndpointsOwnBoundWaitsForAStreamToEnd) {
  constexpr size_t kBound = 4;
  Endpoint a = bind_bounded(kBound), b = bind();
  auto [ca, cb] = connect_pair(a, b);
  std::vector<Stream> sent, got;
  for (size_t i = 0; i < kBound; ++i) {
    sent.push_back(open_with_byte(ca));
    got.push_back(accept_with_byte(cb));
  }
  // The opener has finished none of them and the peer still has credit: the opener's own bound holds the open.
  auto later = open_later(ca);
  ASSERT_TRUE(eventually([&] { return ca.open_wait() == OpenWait::HostBound; }));
  EXPECT_FALSE(later->done);
  // The peer ends its direction of one and the opener reads that end: room for one more.
  finish_and_drain(got[0], sent[0]);
  ASSERT_TRUE(eventually([&] { return later->done.load(); }));
  EXPECT_TRUE(*later->result) << later->result->error().message;
}

TEST_F(StreamBound, ConnectionsPastTheBoundAreRefusedWithACloseThatSaysSo) {
  // Each dial takes one address, else a race loser could hold a place (v4_only).
  auto v4 = [](const Endpoint& ep) { return testing_support::v4_only(ep.addr()); };
  Endpoint accepting = bind_bounded(kMaxOpenStreams, 2);
  Endpoint a1 = bind(), a2 = bind(), a3 = bind();
  auto [c1, s1] = connect_pair_at(a1, accepting, v4(accepting));
  auto [c2, s2] = connect_pair_at(a2, accepting, v4(accepting));
  ASSERT_TRUE(c1 && c2);
  auto refused = run<Result<Connection>>([&]() { return a3.connect(v4(accepting), "kiv-core/net/0"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "closed by peer with code 0: connection limit reached: this host keeps at most 2 connections");

  // The dialing side keeps the same bound on what it dials: a dial past it takes the place of its least
  // recently used one, which is closed with a reason.
  Endpoint dialing = bind_bounded(kMaxOpenStreams, 2);
  auto [d1, t1] = connect_pair_at(dialing, a1, v4(a1));
  auto [d2, t2] = connect_pair_at(dialing, a2, v4(a2));
  ASSERT_TRUE(d1 && d2);
  auto own = run<Result<Connection>>([&]() { return dialing.connect(v4(a3), "kiv-core/net/0"); });
  ASSERT_TRUE(own) << own.error().message;
  auto gone = run<QuicError>([&]() { return d1.closed(); });
  EXPECT_EQ(gone.message,
            "connection limit reached: this host keeps at most 2 connections: this host's own dials held them "
            "all, and this was the least recently used");

  // A connection that ends frees its place.
  c1 = Connection{};
  s1 = Connection{};
  ASSERT_TRUE(eventually([&] { return accepting.connection_count() == 1; }));
  auto again = run<Result<Connection>>([&]() { return a3.connect(v4(accepting), "kiv-core/net/0"); });
  EXPECT_TRUE(again) << again.error().message;
}

// One party dialing until every place is its own holds no place another party needs: a party is the key a
// peer proved and also its source address (127.0.0.x stands for distinct sources on loopback), a newcomer
// under its share takes the place of the least recently used connection of the party holding the most, and
// the node's own dials always get one.
TEST_F(StreamBound, APartyHoldingEveryConnectionGivesWayToOthers) {
  constexpr size_t kBound = 8;
  struct Case {
    const char* name;
    size_t keys;  // the stranger's keys, all from 127.0.0.2, together dialing kBound + 2 times
  };
  for (const Case& c : {Case{"one key", 1}, Case{"a key a dial", kBound + 2}}) {
    SCOPED_TRACE(c.name);
    auto v4 = [](const Endpoint& ep) { return testing_support::v4_only(ep.addr()); };
    Endpoint b = bind_bounded(kMaxOpenStreams, kBound);
    std::vector<Endpoint> strangers;
    for (size_t i = 0; i < c.keys; ++i) {
      strangers.push_back(bind_with(options({"kiv-core/net/0"}), {}, {.loopback_v4 = "127.0.0.2"}));
    }
    std::vector<Connection> held;
    for (size_t i = 0; i < kBound + 2; ++i) {
      auto r = run<Result<Connection>>([&]() { return strangers[i % c.keys].connect(v4(b), "kiv-core/net/0"); });
      if (r) held.push_back(*r);
    }
    ASSERT_EQ(held.size(), kBound) << "the stranger took every place";
    // Another party gets a place, at the stranger's cost, and keeps it: the stranger, over its share, gets
    // none back.
    Endpoint a = bind();
    auto in = run<Result<Connection>>([&]() { return a.connect(v4(b), "kiv-core/net/0"); });
    ASSERT_TRUE(in) << in.error().message;
    auto stranger_closed = watch_close(held);
    // More, short of its share of the addresses, however small the stranger's keys make each key's share.
    std::vector<Connection> mine{*in};
    for (size_t i = 1; i < kBound / 2 - 1; ++i) {
      auto more = run<Result<Connection>>([&]() { return a.connect(v4(b), "kiv-core/net/0"); });
      ASSERT_TRUE(more) << "dial " << i + 1 << ": " << more.error().message;
      mine.push_back(*more);
    }
    auto a_closed = watch_close(mine);
    ASSERT_TRUE(eventually([&] { return stranger_closed->done.load(); }));
    EXPECT_NE(stranger_closed->why.message.find("held the most of them, and this was its least recently used"),
              std::string::npos)
        << stranger_closed->why.message;
    auto again = run<Result<Connection>>([&]() { return strangers.back().connect(v4(b), "kiv-core/net/0"); });
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("connection limit reached"), std::string::npos) << again.error().message;
    // The host's own dial, with every place held.
    auto out = run<Result<Connection>>([&]() { return b.connect(v4(a), "kiv-core/net/0"); });
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_FALSE(a_closed->done);
  }
}


// One host over both address families (nodes on one machine dial each other over 127.0.0.1 and ::1): four keys
// of the host hold every place, each at both addresses. A fifth key of the host, under its share of the keys,
// gets room at its address from the key holding the most there, whatever that key holds at the other one.
TEST_F(StreamBound, AKeyOfAHostOverBothFamiliesGetsRoomFromTheHostsOtherKeys) {
  constexpr size_t kKeys = 4, kEach = 8, kBound = kKeys * kEach * 2, kDials = 10;
  auto only = [](EndpointAddr addr, bool v4) {
    std::erase_if(addr.addrs, [v4](const SocketAddr& a) { return a.address().is_v4() != v4; });
    return addr;
  };
  Endpoint b = bind_bounded(kMaxOpenStreams, kBound);
  ASSERT_FALSE(only(b.addr(), false).addrs.empty()) << "no IPv6 loopback address";
  // b takes every connection it accepts, as a node does, so that its accept queue never fills.
  auto taken = std::make_shared<std::vector<Connection>>();
  runtime::spawn(rt_->executor(), [](Endpoint b, std::shared_ptr<std::vector<Connection>> taken) -> Task<void> {
    for (;;) {
      auto inc = co_await b.accept();
      if (!inc) co_return;
      if (auto c = co_await inc->accept()) taken->push_back(*c);
    }
  }(b, taken), "acceptor");
  std::vector<Endpoint> keys;
  std::vector<Connection> held;
  for (size_t k = 0; k < kKeys; ++k) {
    keys.push_back(bind());
    for (bool v4 : {true, false}) {
      for (size_t i = 0; i < kEach; ++i) {
        auto r = run<Result<Connection>>([&]() { return keys.back().connect(only(b.addr(), v4), "kiv-core/net/0"); });
        ASSERT_TRUE(r) << "key " << k << (v4 ? " over IPv4: " : " over IPv6: ") << r.error().message;
        held.push_back(*r);
      }
    }
  }
  Endpoint fifth = bind();
  std::vector<Connection> mine;
  size_t got = 0;
  std::string refused;
  for (size_t i = 0; i < kDials; ++i) {
    auto r = run<Result<Connection>>([&]() { return fifth.connect(only(b.addr(), true), "kiv-core/net/0"); }, 10s);
    if (r) {
      ++got;
      mine.push_back(*r);
    } else if (refused.empty()) {
      refused = fmt::format("dial {}: {}", i + 1, r.error().message);
    }
  }
  EXPECT_EQ(got, kDials) << "refused: " << refused;
}

// A host whose own dials hold every place, none of which anything closes, still dials and is dialed: the
// least recently used of its own gives way when no peer holds a place.
TEST_F(StreamBound, TheHostsOwnDialsNeverHoldEveryPlaceForGood) {
  constexpr size_t kBound = 4;
  auto v4 = [](const Endpoint& ep) { return testing_support::v4_only(ep.addr()); };
  Endpoint b = bind_bounded(kMaxOpenStreams, kBound);
  Endpoint a = bind();
  std::vector<Connection> own;
  for (size_t i = 0; i < kBound + 4; ++i) {
    auto r = run<Result<Connection>>([&]() { return b.connect(v4(a), "kiv-core/net/0"); });
    ASSERT_TRUE(r) << "dial " << i + 1 << ": " << r.error().message;
    own.push_back(*r);
  }
  // The oldest went, with a reason; the newest are up.
  auto first = run<QuicError>([&]() { return own.front().closed(); });
  EXPECT_NE(first.message.find("this host's own dials held them all, and this was the least recently used"),
            std::string::npos)
      << first.message;
  // A fresh node's dial comes up, and so does the host's dial of it.
  Endpoint fresh = bind();
  auto in = run<Result<Connection>>([&]() { return fresh.connect(v4(b), "kiv-core/net/0"); });
  ASSERT_TRUE(in) << in.error().message;
  auto out = run<Result<Connection>>([&]() { return b.connect(v4(fresh), "kiv-core/net/0"); });
  ASSERT_TRUE(out) << out.error().message;
}

// One party holding every open stream the bound allows holds no room another party needs: each stream of a
// newcomer under its share takes the room of the holder's newest, which is refused, on both sides, with a
// reason; past its share the newcomer's streams are refused as the holder's are.
TEST_F(StreamBound, APartyHoldingEveryOpenStreamGivesWayToOthers) {
  constexpr size_t kBound = 8;
  // The stranger at an address of its own, and at A's: a swap between two keys of one address leaves that
  // address's count as it is, and still evens out the keys.
  for (const char* stranger_at : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(stranger_at);
    Endpoint b = bind_bounded(kBound);
    Endpoint stranger = bind_with(options({"kiv-core/net/0"}), {}, {.loopback_v4 = stranger_at});
    Endpoint a = bind();
    const EndpointAddr to = testing_support::v4_only(b.addr());
    auto [cs, cbs] = connect_pair_at(stranger, b, to);
    auto [ca, cba] = connect_pair_at(a, b, to);
    ASSERT_TRUE(cs && cbs && ca && cba);
    auto read_error = [&](Stream& s) {
      return run<Result<size_t>>([&]() -> Task<Result<size_t>> {
        uint8_t buf[1];
        co_return co_await s.read(buf);
      });
    };
    std::vector<Stream> held, held_at_b;
    for (size_t i = 0; i < kBound; ++i) {
      held.push_back(open_with_byte(cs));
      held_at_b.push_back(accept_with_byte(cbs));
    }
    // Over its share at the full bound: refused.
    Stream over = open_with_byte(cs);
    auto r = read_error(over);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kStreamRefusedCode);
    // A's streams reach b up to its share; the stranger's newest give way.
    std::vector<Stream> sent, got;
    for (size_t i = 0; i < kBound / 2; ++i) {
      sent.push_back(open_with_byte(ca));
      got.push_back(run<Stream>(
          [&]() -> Task<Stream> {
            auto s = co_await cba.accept_stream();
            EXPECT_TRUE(s) << (s ? "" : s.error().message);
            if (!s) co_return Stream{};
            uint8_t x = 0;
            EXPECT_TRUE(co_await s->read_exact(std::span(&x, 1)));
            co_return *s;
          },
          std::chrono::seconds(10)));
      ASSERT_TRUE(got.back()) << "A's stream " << i + 1 << " did not reach b";
    }
    for (size_t i = 0; i < kBound; ++i) {
      SCOPED_TRACE(i);
      const bool gone = i >= kBound / 2;
      if (!gone) {
        // Still open: another byte gets through.
        uint8_t x = 'y';
        ASSERT_TRUE(run<Result<void>>([&]() { return held[i].write_all(std::span(&x, 1)); }));
        uint8_t y = 0;
        ASSERT_TRUE(run<Result<void>>([&]() { return held_at_b[i].read_exact(std::span(&y, 1)); }));
        continue;
      }
      auto at_stranger = read_error(held[i]);
      ASSERT_FALSE(at_stranger);
      EXPECT_EQ(at_stranger.error().code, kStreamRefusedCode);
      auto at_b = read_error(held_at_b[i]);
      ASSERT_FALSE(at_b);
      EXPECT_EQ(at_b.error().code, kStreamRefusedCode);
      EXPECT_NE(at_b.error().message.find("its peer held the most of them"), std::string::npos)
          << at_b.error().message;
    }
    // A at its share, the bound full: A's next is refused too.
    Stream past = open_with_byte(ca);
    auto p = read_error(past);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, kStreamRefusedCode);
  }
}

// Sends until told to go dark, then drops every datagram: a peer whose answers never come.
class DarkSender : public DatagramSender {
 public:
  std::atomic<bool> dark{false};
  bool send(int fd, bool&, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
            size_t count) override {
    for (size_t i = 0; i < count; data += sizes[i], ++i) {
      if (!dark) (void)::sendto(fd, data, sizes[i], MSG_NOSIGNAL, to, to_len);
    }
    return true;
  }
};

TEST_F(StreamBound, AReaderOfAStreamGivenWayEndsWithoutWaitingForThePeer) {
  // The stranger goes dark once b has taken its streams, so its answer to the refusal never comes: a reader
  // waiting on the stream that gives way ends with the refusal while the stranger's connection is still up.
  constexpr size_t kBound = 2;
  Endpoint b = bind_bounded(kBound);
  auto dark = std::make_shared<DarkSender>();
  Endpoint stranger = bind_with(options({"kiv-core/net/0"}), {}, {.sender = dark, .loopback_v4 = "127.0.0.2"});
  Endpoint a = bind();
  const EndpointAddr to = testing_support::v4_only(b.addr());
  auto [cs, cbs] = connect_pair_at(stranger, b, to);
  auto [ca, cba] = connect_pair_at(a, b, to);
  ASSERT_TRUE(cs && cbs && ca && cba);
  std::vector<Stream> held, held_at_b;
  for (size_t i = 0; i < kBound; ++i) {
    held.push_back(open_with_byte(cs));
    held_at_b.push_back(accept_with_byte(cbs));
  }
  struct Reads {
    std::mutex mu;
    std::vector<Result<std::vector<uint8_t>>> ended;
  };
  auto reads = std::make_shared<Reads>();
  for (auto& s : held_at_b) {
    runtime::spawn(rt_->executor(), [](Stream s, std::shared_ptr<Reads> reads) -> Task<void> {
      auto r = co_await s.read_available(16);
      std::lock_guard lock(reads->mu);
      reads->ended.push_back(std::move(r));
    }(s, reads), "waiting reader");
  }
  auto stranger_closed = watch_close({cbs});
  dark->dark = true;
  Stream sent = open_with_byte(ca);
  Stream got = accept_with_byte(cba);
  ASSERT_TRUE(got) << "A's stream did not reach b";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(reads->mu);
    return !reads->ended.empty();
  })) << "no reader of the stranger's streams ended";
  std::lock_guard lock(reads->mu);
  ASSERT_EQ(reads->ended.size(), 1u) << "only the newest stream gives way";
  ASSERT_FALSE(reads->ended[0]);
  EXPECT_EQ(reads->ended[0].error().code, kStreamRefusedCode) << reads->ended[0].error().message;
  EXPECT_FALSE(stranger_closed->done) << "the stranger's connection ended: " << stranger_closed->why.message;
  dark->dark = false;
}

}  // namespace
}  // namespace kiv::quic::testing
