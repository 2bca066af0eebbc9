// Loopback cost of one full pairing ceremony (fresh connect, SPAKE2, confirmation, seed and roster) against a
// bare QUIC connect plus one stream round trip, over interleaved rounds; beside the ceremony, the median of
// full joins through the broker by rendezvous between two processes (join_bench.hpp). The last line is
// "ratio handshake/ceremony R" (median of the bare round trip over the median of the ceremony). Exits 1,
// saying what failed, when a ceremony, a round trip or a join fails.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "kiv/crypto/random.hpp"
#include "kiv/pairing/ceremony_limits.hpp"
#include "kiv/pairing/initiator.hpp"
#include "kiv/pairing/labels.hpp"
#include "kiv/pairing/quic_link.hpp"
#include "kiv/pairing/ratelimit.hpp"
#include "kiv/pairing/responder.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/time.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "join_bench.hpp"
#include "support/loopback_quic.hpp"
#include "support/temp_dir.hpp"
#include "median.hpp"

using kiv::bench::median;

using namespace std::chrono_literals;
using kiv::runtime::Task;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 15;
constexpr int kJoins = 5;
const std::string kAlpn(kiv::pairing::kPairAlpn);

// Both endpoints offer the one ALPN that each dial here asks for.
kiv::quic::BindOptions options(const std::array<uint8_t, 32>& secret) {
  return kiv::testing_support::loopback_bind_options(secret, {kAlpn});
}

// Blocks the calling thread until the task ends. A timeout exits the process instead of returning,
// so tasks may hold references to the caller's locals: those outlive the task on either path. Only
// the timeout is handled here; an error carried inside T goes back to the caller.
template <class T>
T run(kiv::runtime::Runtime& rt, std::function<Task<T>()> f) {
  auto r = kiv::runtime::block_on<T>(rt, 120s, [f](kiv::runtime::Abandon) { return f(); });
  if (!r) {
    std::fprintf(stderr, "operation timed out\n");
    std::exit(1);
  }
  return std::move(*r);
}

// Entries differ only in key and lease epoch; the rest is filler shared by each member.
kiv::store::RosterEntry member(std::string pubkey, uint64_t lease) {
  kiv::store::RosterEntry e;
  e.pubkey_hex = std::move(pubkey);
  e.subnet = "lab";
  e.label = "box";
  e.machine_id = "mid";
  e.last_seen = "1700000000";
  e.lease_epoch = lease;
  return e;
}

// One side of the pairing, bound once and reused for all rounds; only the connections between the
// two are new each time.
struct Node {
  kiv::proto::NodeKey key;
  kiv::quic::Endpoint ep;
  // The endpoint at its IPv4 loopback address alone. Given both loopback addresses a dial races two
  // handshakes, and the losing one, complete on the accepting side, would be what its next accept takes.
  kiv::quic::EndpointAddr to;
};

Node bind(kiv::runtime::Runtime& rt) {
  // The same secret goes into the endpoint and the NodeKey, so the identity presented in the
  // ceremony belongs to the key the QUIC endpoint runs with.
  auto secret = kiv::crypto::random_array<32>();
  auto ex = rt.executor();
  auto ep = run<kiv::quic::Result<kiv::quic::Endpoint>>(
      rt, [=]() { return kiv::quic::Endpoint::bind(ex, options(secret), {}); });
  if (!ep) {
    std::fprintf(stderr, "bind failed: %s\n", ep.error().to_string().c_str());
    std::exit(1);
  }
  kiv::quic::EndpointAddr to = ep->addr();
  std::erase_if(to.addrs, [](const kiv::quic::SocketAddr& a) { return !a.address().is_v4(); });
  if (to.addrs.empty()) {
    std::fprintf(stderr, "bind: no IPv4 loopback address\n");
    std::exit(1);
  }
  return Node{kiv::proto::NodeKey::from_seed(secret), *ep, std::move(to)};
}

// Runs both tasks at once; the error text of a side that failed, or empty.
Task<std::string> both(Task<std::string> a, Task<std::string> b) {
  auto ex = co_await asio::this_coro::executor;
  // Each side yields an exception and a string. Waiting for all, not for the first failure,
  // matters because both tasks use references into the caller's frame, which must not go away
  // while one of them still runs.
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable_t<kiv::runtime::Executor>{});
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  // When both sides fail, the first one's text wins; with r1 empty and r2 "responder: timed out"
  // the result is the latter.
  co_return !r1.empty() ? r1 : r2;
}

// Takes the next incoming connection, whoever dialed it, and completes its handshake. `out` is
// assigned only on success, which is reported as an empty string, the convention of all the tasks
// given to both().
Task<std::string> accept_conn(kiv::quic::Endpoint& ep, kiv::quic::Connection& out) {
  auto inc = co_await ep.accept();
  if (!inc) co_return "responder: endpoint closed";
  auto c = co_await inc->accept();
  if (!c) co_return "responder accept: " + c.error().to_string();
  out = *c;
  co_return "";
}

// One ceremony with fresh stores on both sides; microseconds, or the failure.
std::expected<double, std::string> ceremony(kiv::runtime::Runtime& rt, Node& joiner, Node& responder,
                                            const std::string& seed_hex, const kiv::store::Seed& seed) {
  // The member starts with the seed and two roster entries, the joiner with nothing, so whatever
  // the joiner's stores hold afterwards came through this ceremony. The limiter is new as well and
  // carries no attempts over from earlier rounds.
  kiv::store::SubnetStore member_subnets;
  member_subnets.subnets.push_back(
      kiv::store::SubnetRecord{"lab", seed_hex, 4, std::nullopt, std::nullopt, "1", false});
  kiv::store::RosterStore member_roster;
  member_roster.members.push_back(member(std::string(64, 'a'), 1));
  member_roster.members.push_back(member(std::string(64, 'b'), 2));
  kiv::store::SubnetStore joiner_subnets;
  kiv::store::RosterStore joiner_roster;
  kiv::pairing::RateLimiter limiter;
  // One timestamp serves the code and both sides of the ceremony, so a TOTP step boundary passing
  // in mid-round cannot make them disagree.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  const std::string code = kiv::pairing::pairing_code_for_step(seed, kiv::pairing::totp_step(now));

  // Stores and code are ready by now; the figure starts with the connect and ends when both sides
  // have returned.
  auto t0 = Clock::now();
  std::string err = run<std::string>(rt, [&]() -> Task<std::string> {
    // This closure and the one below are named locals on purpose: a coroutine lambda reads its
    // captures through the closure object, which must live until both() has finished. Calling a
    // temporary lambda that outlives its expression would leave them dangling.
    auto initiator = [&]() -> Task<std::string> {
      auto c = co_await joiner.ep.connect(responder.to, kAlpn);
      if (!c) co_return "connect: " + c.error().to_string();
      auto link = kiv::pairing::quic_pairing_conn(*c);
      auto r = co_await kiv::runtime::with_timeout(
          kiv::pairing::kCeremonyTimeLimit,
          kiv::pairing::run_initiator(*link, joiner.key.identity(), "lab", code, joiner_subnets, joiner_roster, now,
                                      0, std::nullopt));
      // Two layers of result: an empty outer one means the time limit ran out, an error in the
      // inner one means the ceremony itself failed.
      if (!r) co_return "initiator: timed out";
      if (!*r) co_return "initiator: " + r->error().to_string();
      co_return "";
    };
    auto respond = [&]() -> Task<std::string> {
      kiv::quic::Connection conn;
      if (auto e = co_await accept_conn(responder.ep, conn); !e.empty()) co_return e;
      auto link = kiv::pairing::quic_pairing_conn(conn);
      auto r = co_await kiv::runtime::with_timeout(
          kiv::pairing::kCeremonyTimeLimit,
          kiv::pairing::run_responder(*link, responder.key.identity(), member_subnets, member_roster, limiter, now));
      if (!r) co_return "responder: timed out";
      if (!*r) co_return "responder: " + r->error().to_string();
      co_return "";
    };
    co_return co_await both(initiator(), respond());
  });
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  if (!err.empty()) return std::unexpected(err);
  // Success on both sides is not taken as proof of the transfer: the seed must match, and the
  // roster, empty at the start, must have grown to the member's two entries.
  auto got = joiner_subnets.find("lab");
  if (!got || got->seed_hex != seed_hex || joiner_roster.members.size() != 2)
    return std::unexpected(std::string("the joiner did not receive the seed and roster"));
  return us;
}

// A bare connect plus one echoed stream; microseconds, or the failure.
std::expected<double, std::string> round_trip(kiv::runtime::Runtime& rt, Node& joiner, Node& responder) {
  const std::vector<uint8_t> payload = {'p', 'i', 'n', 'g', '!'};
  auto t0 = Clock::now();
  // Overwritten by the dialing task once the echo has been checked; the function reads it only
  // after both sides succeeded, so this starting value never becomes a figure.
  auto t1 = t0;
  std::string err = run<std::string>(rt, [&]() -> Task<std::string> {
    auto dial = [&]() -> Task<std::string> {
      auto c = co_await joiner.ep.connect(responder.to, kAlpn);
      if (!c) co_return "connect: " + c.error().to_string();
      auto s = co_await c->open_stream();
      if (!s) co_return "open: " + s.error().to_string();
      if (auto w = co_await s->write_all(payload); !w) co_return "write: " + w.error().to_string();
      // Ends the sending half before reading. The other side reads to the end of the stream before
      // it echoes, so without this each side would wait for the other.
      if (auto f = co_await s->finish(); !f) co_return "finish: " + f.error().to_string();
      auto echo = co_await s->read_to_end(1024);
      if (!echo) co_return "read: " + echo.error().to_string();
      if (*echo != payload) co_return "echo differs";
      t1 = Clock::now();  // the echo is in; the close that follows is not part of the figure
      co_return "";
    };
    auto echo = [&]() -> Task<std::string> {
      kiv::quic::Connection conn;
      if (auto e = co_await accept_conn(responder.ep, conn); !e.empty()) co_return e;
      auto s = co_await conn.accept_stream();
      if (!s) co_return "accept stream: " + s.error().to_string();
      // Returns only once the dialer has finished its half, so the whole payload is echoed in one
      // write.
      auto in = co_await s->read_to_end(1024);
      if (!in) co_return "echo read: " + in.error().to_string();
      if (auto w = co_await s->write_all(*in); !w) co_return "echo write: " + w.error().to_string();
      if (auto f = co_await s->finish(); !f) co_return "echo finish: " + f.error().to_string();
      // Hold the connection until the dialer has read the echo and dropped its end.
      (void)co_await kiv::runtime::with_timeout(10s, conn.closed());
      co_return "";
    };
    co_return co_await both(dial(), echo());
  });
  if (!err.empty()) return std::unexpected(err);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace

// Runs the ceremony and the bare round trip in turn, then the joins, and prints only if all of
// them succeeded. `status` carries a failure past the removal of the temporary directory to the
// exit.
int main() {
  // Removed by hand before the _Exit below, which runs no destructors.
  auto tmp = std::make_unique<kiv::testing_support::TempDir>("kiv-bench-pair");
  const std::filesystem::path home = tmp->path();
  ::setenv("KIV_HOME", home.c_str(), 1);
  ::setenv("KIV_NTP_SERVER", "off", 1);

  kiv::store::Seed seed;
  // A fixed seed, the same in each run: the bytes climb by 7 from 0x31, so the first three are
  // 0x31, 0x38 and 0x3f.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x31 + 7 * i);
  const std::string seed_hex = kiv::store::seed_to_hex(seed);

  // Both endpoints share this runtime and its two workers, so the two sides of a ceremony can make
  // progress at the same time.
  auto started = kiv::runtime::Runtime::start(2, "kiv-broker-net");
  if (!started) {
    std::fprintf(stderr, "runtime: %s\n", started.error().message.c_str());
    return 1;
  }
  auto rt = *started;
  Node joiner = bind(*rt);
  Node responder = bind(*rt);

  std::vector<double> cer, rtt;
  int status = 0;
  for (int i = 0; i < kRounds && status == 0; ++i) {
    auto a = ceremony(*rt, joiner, responder, seed_hex, seed);
    // Runs even when the ceremony of this round failed, so both failures can be reported; the loop
    // condition then stops further rounds.
    auto b = round_trip(*rt, joiner, responder);
    if (!a) {
      std::fprintf(stderr, "round %d ceremony failed: %s\n", i + 1, a.error().c_str());
      status = 1;
    }
    if (!b) {
      std::fprintf(stderr, "round %d round trip failed: %s\n", i + 1, b.error().c_str());
      status = 1;
    }
    // A round counts only as a pair, which keeps both medians over the same rounds.
    if (a && b) {
      cer.push_back(*a);
      rtt.push_back(*b);
    }
  }
  std::vector<double> joins;
  // Skipped after a failed round, since no figures will be printed then.
  if (status == 0) {
    auto timed = kiv::bench::time_rendezvous_joins(home / "joins", kJoins);
    if (timed) {
      joins = std::move(*timed);
    } else {
      std::fprintf(stderr, "rendezvous join failed: %s\n", timed.error().c_str());
      status = 1;
    }
  }
  // Comes before the status check so that the failing exit removes the directory too.
  tmp.reset();
  if (status != 0) {
    std::fflush(stderr);
    std::_Exit(status);
  }
  double mc = median(cer), mr = median(rtt);
  std::printf("ceremony median %.0f us (%d rounds, connect included)\n", mc, kRounds);
  std::printf("join by rendezvous median %.0f us (%d joins through the broker's pair-join, two processes)\n",
              median(joins), kJoins);
  std::printf("connect+round trip median %.0f us (%d rounds, connect included)\n", mr, kRounds);
  // With a round trip of 500 us and a ceremony of 2000 us this prints 0.25; a lower figure means
  // the pairing steps weigh more against the connect. The guard avoids dividing by zero.
  std::printf("ratio handshake/ceremony %.2f\n", mc > 0 ? mr / mc : 0.0);
  // _Exit does not flush stdio, so output still buffered, as when stdout is a pipe, would be lost
  // without this.
  std::fflush(stdout);
  std::_Exit(0);  // endpoints and workers are torn down with the process
}
