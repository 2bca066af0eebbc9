// Floods of abandoned first packets: the accepting endpoint keeps a bounded number of handshakes in progress
// (per source address and in all) and answers the rest with Retries, so a normal dial still gets through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kiv/quic/half_open.hpp"
#include "support/eventually.hpp"
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

using detail::HalfOpen;

// A UDP socket on a loopback address of its own (all of 127.0.0.0/8 is loopback) that only sends.
class FloodSource {
 public:
  explicit FloodSource(uint8_t last_octet) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl((127u << 24) | last_octet);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~FloodSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void send(const std::vector<uint8_t>& pkt, const SocketAddr& to) {
    ::sendto(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class HalfOpenTest : public QuicTest {
 protected:
  // The server's handshakes live this long, so a slow machine (an instrumented build under load stages a few
  // dozen a second) still holds the whole flood at once.
  static constexpr auto kHandshakeLife = 60s;
  // Making a flood's packets, or echoing its Retries, is bounded work that took over 30 s under ThreadSanitizer
  // on a loaded machine.
  static constexpr auto kStagingLimit = 300s;

  Endpoint bind_server() {
    TransportConfig long_handshakes;
    long_handshakes.handshake_timeout = kHandshakeLife;
    return bind({"kiv-core/net/0", "kiv-core/pair/0"}, long_handshakes);
  }

  // Sends `per_source` distinct first packets from each of `sources` loopback addresses, then dials the server
  // from the usual 127.0.0.1 (its packets queue behind the flood's); true when the dial completed.
  bool flood_then_dial(Endpoint& server, Endpoint& flooder, Endpoint& dialer, uint8_t first_octet, size_t sources,
                       size_t per_source) {
    EndpointAddr target = testing_support::v4_only(server.addr());
    auto packets = run<std::vector<std::vector<uint8_t>>>(
        [&] { return first_packets(flooder, target, sources * per_source); }, kStagingLimit);
    EXPECT_EQ(packets.size(), sources * per_source);
    std::vector<std::unique_ptr<FloodSource>> from;
    for (size_t i = 0; i < sources; ++i) {
      from.push_back(std::make_unique<FloodSource>(static_cast<uint8_t>(first_octet + i)));
      EXPECT_TRUE(from.back()->ok());
    }
    for (size_t i = 0; i < packets.size(); ++i) from[i % sources]->send(packets[i], target.addrs.front());
    // A dial gives up an address that stays silent for 3 s, and an instrumented build under load can still be
    // working through the flood's packets by then: a dial that heard nothing is made again. The flood holds its
    // places for a minute, so each dial meets them; what counts is that one gets through, not how soon.
    auto started = std::chrono::steady_clock::now();
    Result<Connection> conn = std::unexpected(QuicError{});
    size_t dials = 0;
    do {
      ++dials;
      conn = run<Result<Connection>>([&] { return dialer.connect(target, "kiv-core/net/0"); });
    } while (!conn && conn.error().message.starts_with("handshake timed out") &&
             std::chrono::steady_clock::now() < started + kHandshakeLife / 2);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("dial during a flood of %zu first packets from %zu addresses: %lld ms, %zu dial(s)\n",
                packets.size(), sources, static_cast<long long>(took.count()), dials);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
    return conn.has_value();
  }
};

TEST_F(HalfOpenTest, AbandonedFirstPacketsAreBoundedPerSourceAndInAll) {
  auto server = bind_server();
  auto flooder = bind();
  auto dialer = bind();

  // One source: only its share is kept (and the dial from another address, which is not held up).
  ASSERT_TRUE(flood_then_dial(server, flooder, dialer, 2, 1, 100));
  EXPECT_EQ(half_open_peak(server), HalfOpen::kPerAddress + 1);

  // Many sources: the endpoint's bound caps them together; the dial comes in through a Retry (its own address
  // now meets a full endpoint) and may take one slot past the bound.
  ASSERT_TRUE(flood_then_dial(server, flooder, dialer, 10, 40, 30));
  EXPECT_GE(half_open_peak(server), HalfOpen::kPerEndpoint);
  EXPECT_LE(half_open_peak(server), HalfOpen::kPerEndpoint + 1);

  // The abandoned ones time out and free their slots.
  auto until = std::chrono::steady_clock::now() + kHandshakeLife + 120s;
  while (half_open_count(server) > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(half_open_count(server), 0u);
}

// One host that follows every Retry holds no more than its own bound of proved handshakes, so the places the
// others need stay free: a dial from another address gets through at once instead of after the flood's
// handshakes time out.
TEST_F(HalfOpenTest, AHostThatEchoesItsRetryTokensHoldsOnlyItsShare) {
  auto server = bind_server();
  auto flooder = bind();
  auto dialer = bind();
  EndpointAddr target = testing_support::v4_only(server.addr());
  FloodSource source(30);
  ASSERT_TRUE(source.ok());
  const size_t echoed = run<size_t>([&] { return echo_retries(flooder, target, {source.fd()}, 700); }, kStagingLimit);
  EXPECT_GT(echoed, HalfOpen::kValidatedPerAddress) << "the flood proved its address many times over";
  EXPECT_GT(half_open_peak(server), HalfOpen::kPerAddress) << "a proved address has more room";
  EXPECT_LE(half_open_peak(server), HalfOpen::kValidatedPerAddress);
  // Well below the minute the flood's handshakes live.
  auto conn = runtime::block_on<Result<Connection>>(*rt_, 30000ms, [&](runtime::Abandon) {
    return dialer.connect(target, "kiv-core/net/0");
  });
  ASSERT_TRUE(conn.has_value()) << "the dial waited for the flood to time out";
  EXPECT_TRUE(conn->has_value()) << (*conn ? "" : (*conn).error().message);
}

// Many hosts that follow every Retry fill the table together, each within its own bound; a dial from yet
// another address still gets a place (the oldest of the largest source's), and what it took leaves nothing
// behind: once the flood's handshakes time out, the table and the connections are back to the dial's alone.
class HalfOpenSharedTest : public HalfOpenTest, public ::testing::WithParamInterface<size_t> {
 protected:
  // Echoes Retries in rounds until the server holds a full table of proved handshakes, or `limit` passes.
  size_t stage_full_table(Endpoint& server, Endpoint& flooder, const EndpointAddr& target,
                          const std::vector<int>& fds, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (half_open_count(server) < HalfOpen::kValidatedPerEndpoint && std::chrono::steady_clock::now() < until)
      run<size_t>([&] { return echo_retries(flooder, target, fds, 128); }, kStagingLimit);
    return half_open_count(server);
  }
};

TEST_P(HalfOpenSharedTest, ADialGetsAPlaceWhileEchoingHostsFillTheTable) {
  const size_t sources = GetParam();
  auto server = bind_server();
  auto flooder = bind();
  auto dialer = bind();
  EndpointAddr target = testing_support::v4_only(server.addr());
  std::vector<std::unique_ptr<FloodSource>> from;
  std::vector<int> fds;
  for (size_t i = 0; i < sources; ++i) {
    from.push_back(std::make_unique<FloodSource>(static_cast<uint8_t>(100 + i)));
    ASSERT_TRUE(from.back()->ok());
    fds.push_back(from.back()->fd());
  }
  ASSERT_EQ(stage_full_table(server, flooder, target, fds, 240s), HalfOpen::kValidatedPerEndpoint)
      << "the flood did not fill the table";
  ASSERT_EQ(half_open_peak(server), HalfOpen::kValidatedPerEndpoint) << "the flood went past the table";

  auto started = std::chrono::steady_clock::now();
  auto conn = runtime::block_on<Result<Connection>>(*rt_, 30000ms, [&](runtime::Abandon) {
    return dialer.connect(target, "kiv-core/net/0");
  });
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("dial while %zu echoing hosts fill the table: %lld ms\n", sources, static_cast<long long>(took.count()));
  ASSERT_TRUE(conn.has_value()) << "the dial hung";
  ASSERT_TRUE(conn->has_value()) << (*conn).error().message;
  EXPECT_LE(half_open_peak(server), HalfOpen::kValidatedPerEndpoint);

  EXPECT_TRUE(testing_support::eventually([&] { return half_open_count(server) == 0; }, kHandshakeLife + 120s));
  EXPECT_TRUE(testing_support::eventually([&] { return server.connection_count() == 1; }, 60s))
      << server.connection_count() << " connections left";
}

INSTANTIATE_TEST_SUITE_P(Sources, HalfOpenSharedTest, ::testing::Values(8, 32));

// ---- the sharing policy of the table ----

using Table = detail::HalfOpenTable<int>;

// Sources "a", "b", ... (by index) filled in turn, one place each round, until each holds its quota: a
// source's places are therefore not the oldest of the table unless it comes first. Places are numbered in
// order of arrival.
struct Filled {
  Table table;
  std::vector<std::vector<int>> places;  // by source
};

std::string source_name(size_t i) { return std::string(1, static_cast<char>('a' + i)); }

void fill(Filled& f, const std::vector<size_t>& quotas) {
  f.places.assign(quotas.size(), {});
  int next = 0;
  for (bool added = true; added;) {
    added = false;
    for (size_t i = 0; i < quotas.size(); ++i) {
      if (f.places[i].size() == quotas[i]) continue;
      f.table.add(source_name(i), next);
      f.places[i].push_back(next++);
      added = true;
    }
  }
}

struct PolicyCase {
  const char* what;
  std::vector<size_t> quotas;
  size_t newcomer;  // a source index (one past the quotas: a source holding nothing)
  bool validated;
  bool admitted;
  std::optional<std::pair<size_t, size_t>> evicted;  // {source, its n-th place}
};

TEST(HalfOpenPolicy, WhoGetsAPlaceAndWhoseItTakes) {
  constexpr size_t kCap = Table::kValidatedPerAddress;
  const std::vector<size_t> eight_full(8, kCap);          // 512: full
  const std::vector<size_t> sixteen_even(16, 32);         // 512: full, every source below its own bound
  std::vector<size_t> uneven(16, 32);                     // 512: full, the fourth source the largest
  uneven[3] = 40;
  uneven[5] = 24;
  const std::vector<size_t> half(16, 16);                 // 256: the bound of unproved newcomers
  const PolicyCase cases[] = {
      {"room: an unproved newcomer", {3, 5}, 2, false, true, std::nullopt},
      {"its own bound: an unproved source", {Table::kPerAddress}, 0, false, false, std::nullopt},
      {"its own bound: a proved source", {kCap}, 0, true, false, std::nullopt},
      {"a proved source past the unproved bound", {Table::kPerAddress}, 0, true, true, std::nullopt},
      {"unproved bound reached: Retry instead", half, 16, false, false, std::nullopt},
      {"unproved bound reached: a proved one still fits", half, 16, true, true, std::nullopt},
      {"full: an unproved newcomer never evicts", eight_full, 8, false, false, std::nullopt},
      {"full, equal sources: the one holding the oldest place", eight_full, 8, true, true, std::pair{0, 0}},
      {"full: the largest source's oldest place", uneven, 16, true, true, std::pair{3, 0}},
      {"full: a smaller source evicts from the largest", uneven, 5, true, true, std::pair{3, 0}},
      {"full: the largest source itself is refused", uneven, 3, true, false, std::nullopt},
      {"full: a source as large as the largest is refused", sixteen_even, 7, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Filled f;
    fill(f, c.quotas);
    auto verdict = f.table.admit(source_name(c.newcomer), c.validated);
    EXPECT_EQ(verdict.admit, c.admitted);
    std::optional<int> want;
    if (c.evicted) want = f.places[c.evicted->first][c.evicted->second];
    EXPECT_EQ(verdict.evict, want);
  }
}

// Proved newcomers from fresh sources keep taking places from whichever source holds the most, until all hold
// the same; the count never passes the bound, and places that end leave the table empty.
TEST(HalfOpenPolicy, EvictionsLevelTheSources) {
  constexpr size_t kCap = Table::kValidatedPerAddress;
  Filled f;
  fill(f, std::vector<size_t>(8, kCap));
  std::vector<std::vector<int>> held = f.places;
  held.resize(16);
  int next = 100000;
  for (size_t round = 0; round < 32 * 8; ++round) {
    const size_t newcomer = 8 + round % 8;
    auto verdict = f.table.admit(source_name(newcomer), true);
    ASSERT_TRUE(verdict.admit);
    ASSERT_TRUE(verdict.evict.has_value());
    for (size_t i = 0; i < held.size(); ++i) {
      auto at = std::find(held[i].begin(), held[i].end(), *verdict.evict);
      if (at == held[i].end()) continue;
      EXPECT_EQ(at, held[i].begin()) << "not the oldest of its source";
      f.table.remove(source_name(i), *verdict.evict);
      held[i].erase(at);
    }
    f.table.add(source_name(newcomer), next);
    held[newcomer].push_back(next++);
    EXPECT_EQ(f.table.count(), Table::kValidatedPerEndpoint);
  }
  for (const auto& h : held) EXPECT_EQ(h.size(), 32u);
  EXPECT_FALSE(f.table.admit(source_name(8), true).admit) << "no source holds more than another";
  for (size_t i = 0; i < held.size(); ++i) {
    for (int p : held[i]) f.table.remove(source_name(i), p);
  }
  EXPECT_EQ(f.table.count(), 0u);
  EXPECT_EQ(f.table.peak(), Table::kValidatedPerEndpoint);
}

sockaddr_storage address(const char* text) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    in->sin_family = AF_INET;
  }
  return ss;
}

TEST(HalfOpenPolicy, SourcesAreIPv4HostsAndIPv6Slash64s) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"192.0.2.1", "c000:201::", false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " / " + p.b);
    auto a = address(p.a);
    auto b = address(p.b);
    EXPECT_EQ(detail::half_open_source(reinterpret_cast<const sockaddr*>(&a)) ==
                  detail::half_open_source(reinterpret_cast<const sockaddr*>(&b)),
              p.same);
  }
}

}  // namespace
}  // namespace kiv::quic::testing
