// Connect time of two network hosts on loopback with and without the seed-proof exchange. Three pairs of
// hosts: "plain" (no membership, so no exchange), "proven" (one common subnet) and "proven32" (32 common
// subnets). The proven pairs carry a proof context held in memory, as the tests' hosts carry one backed by
// their stores, so every step runs (offers, proofs, roster gossip, seed push) while no file I/O is timed. A
// connect is one dial_peer to the peer's IPv4 loopback address, timed until it returns the registered
// connection; each is then checked (the subnets proven, the peer's registration), closed, and the next
// starts once both hosts have let it go. After uncounted warm-up dials, rounds of one connect per pair, the
// pairs' order turning each round. Prints the medians in microseconds, each beside the median CPU time all
// threads of the process (both hosts run in it) used over a connect: a CPU time near the connect time means
// the connect is bound by work, not by waiting. The last line is "ratio plain/proven R" (plain over proven
// with one subnet: 1 means the exchange costs nothing). Exits 1, saying what failed, when a host does not
// start or a connect fails, proves other subnets than expected, or is not seen on both hosts.
// Usage: kiv-bench-mesh [plain|proven|proven32]; with a kind, only its connects run (for a profiler).
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/mesh/membership.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/testing/host_probe.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/store/roster.hpp"
#include "median.hpp"
#include "support/temp_dir.hpp"

using kiv::bench::median;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 10;  // dials per pair, not counted
constexpr int kRounds = 61;
constexpr auto kSettleLimit = 5s;  // how long a host may take to register or let go of a connection

// The temporary data home, removed on every way out (by hand: _Exit runs no destructors).
std::optional<kiv::testing_support::TempDir> g_home;

void remove_home() { g_home.reset(); }

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "kiv-bench-mesh: {}\n", what);
  remove_home();
  std::fflush(stdout);
  std::_Exit(1);  // the hosts' runtimes go with the process
}

// Subnets both hosts of a pair hold: the same names, seeds and epochs.
std::vector<kiv::mesh::MembershipEntry> subnets(size_t n) {
  std::vector<kiv::mesh::MembershipEntry> out;
  for (size_t i = 0; i < n; ++i) {
    auto seed = kiv::crypto::random_array<20>();
    out.push_back({fmt::format("bench-{:02}", i), {seed.begin(), seed.end()}, 3, std::nullopt});
  }
  return out;
}

// A roster of two members per subnet, served to the peer for the subnets it proved; what the peer gossips is
// kept, so that a sink does the work of taking it without a store behind it.
struct MemoryRoster {
  std::mutex mu;
  std::vector<kiv::store::RosterEntry> members;
  size_t received = 0;

  MemoryRoster(const std::vector<kiv::mesh::MembershipEntry>& held, const std::string& owner) {
    for (const auto& e : held)
      for (int k = 0; k < 2; ++k)
        members.push_back(
            {fmt::format("{}{}{:062}", owner, k, 0), e.subnet, "box", "mid", std::nullopt, "1700000000", 1});
  }

  kiv::mesh::ProofContext context(std::shared_ptr<MemoryRoster> self) {
    kiv::mesh::ProofContext c;
    c.roster_source = [self](const std::set<std::string>& proven, const kiv::json::Value&) {
      std::lock_guard lock(self->mu);
      kiv::mesh::RosterGossip g;
      for (const auto& m : self->members)
        if (proven.contains(m.subnet)) g.members.push_back(m);
      return g;
    };
    c.roster_sink = [self](std::vector<kiv::store::RosterEntry> got, std::vector<kiv::store::Tombstone>) {
      std::lock_guard lock(self->mu);
      self->received += got.size();
    };
    c.seed_sink = [](const std::string&, std::vector<uint8_t>, uint64_t) {};
    return c;
  }
};

kiv::net::NetHostPtr start_host(const std::optional<std::vector<kiv::mesh::MembershipEntry>>& held, char owner) {
  kiv::net::NetHostConfig config;
  if (held) config.membership = [held = *held] { return held; };
  auto host = kiv::net::start_net_host(std::move(config));
  if (!host) die("net host: " + host.error().message);
  if (held) {
    auto roster = std::make_shared<MemoryRoster>(*held, std::string(1, owner));
    (*host)->set_proof_context(roster->context(roster));
  }
  return *host;
}

// Microseconds of CPU used by every thread of the process: both hosts of a pair run here.
double cpu_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

template <class F>
bool within(std::chrono::milliseconds limit, F&& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

struct Pair {
  std::string name;
  kiv::net::NetHostPtr a, b;
  std::set<std::string> expect;  // what a connect must prove
  std::vector<double> us, cpu_us;

  Pair(std::string n, size_t common) : name(std::move(n)) {
    std::optional<std::vector<kiv::mesh::MembershipEntry>> held;
    if (common > 0) {
      held = subnets(common);
      for (const auto& e : *held) expect.insert(e.subnet);
    }
    a = start_host(held, 'a');
    b = start_host(held, 'b');
  }

  // The peer at its IPv4 loopback address alone: given both loopback addresses a dial races two handshakes.
  kiv::quic::EndpointAddr to() const {
    auto addr = kiv::quic::endpoint_addr_from_json(b->own_addr());
    if (!addr) die(name + ": the peer's address: " + addr.error());
    std::erase_if(addr->addrs, [](const kiv::quic::SocketAddr& s) { return !s.address().is_v4(); });
    if (addr->addrs.empty()) die(name + ": the peer has no IPv4 loopback address");
    return *addr;
  }

  // One connect, checked, closed and let go on both hosts; its time and the process's CPU time over it.
  std::pair<double, double> connect() {
    const auto target = to();
    const double c0 = cpu_now();
    const auto t0 = Clock::now();
    auto dialed = a->dial_peer(target);
    const auto t1 = Clock::now();
    const double c1 = cpu_now();
    if (!dialed) die(name + ": dial: " + dialed.error().message);
    auto entry = kiv::net::testing::HostProbe::conn_entry(*a, dialed->first);
    if (!entry) die(name + ": the dialed connection is not registered");
    if (entry->proven != expect)
      die(fmt::format("{}: {} subnets proven, {} expected", name, entry->proven.size(), expect.size()));
    if (!within(kSettleLimit, [&] { return b->conn_count() == 1; }))
      die(fmt::format("{}: the peer holds {} connections, not the one dialed", name, b->conn_count()));
    entry->connection.close(0, "bench");
    if (!within(kSettleLimit, [&] { return a->conn_count() == 0 && b->conn_count() == 0; }))
      die(fmt::format("{}: a closed connection is still registered ({} and {})", name, a->conn_count(),
                      b->conn_count()));
    return {std::chrono::duration<double, std::micro>(t1 - t0).count(), c1 - c0};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  g_home.emplace("kiv-bench-mesh");
  kiv::env_set("KIV_HOME", g_home->path().string());  // an empty data home: no subnet for the pair hosts to serve
  kiv::env_set("KIV_NTP_SERVER", "off");

  std::array<std::unique_ptr<Pair>, 3> pairs{std::make_unique<Pair>("plain", 0), std::make_unique<Pair>("proven", 1),
                                             std::make_unique<Pair>("proven32", 32)};
  if (!only.empty()) {
    // One kind alone, for a profiler: its connects back to back, no figures.
    for (auto& p : pairs)
      if (p->name == only) {
        for (int i = 0; i < kWarmup + kRounds * 10; ++i) (void)p->connect();
        remove_home();
        std::_Exit(0);
      }
    die("usage: kiv-bench-mesh [plain|proven|proven32]");
  }
  for (auto& p : pairs)
    for (int i = 0; i < kWarmup; ++i) (void)p->connect();
  for (int r = 0; r < kRounds; ++r)
    for (size_t k = 0; k < pairs.size(); ++k) {
      auto& p = *pairs[(r + k) % pairs.size()];
      auto [us, cpu] = p.connect();
      p.us.push_back(us);
      p.cpu_us.push_back(cpu);
    }
  remove_home();

  const double plain = median(pairs[0]->us), proven = median(pairs[1]->us), proven32 = median(pairs[2]->us);
  fmt::print("plain connect median {:.0f} us, cpu {:.0f} us ({} rounds after {} warm-up dials, no seed proof)\n",
             plain, median(pairs[0]->cpu_us), kRounds, kWarmup);
  fmt::print("proven connect median {:.0f} us, cpu {:.0f} us (one common subnet)\n", proven, median(pairs[1]->cpu_us));
  fmt::print("proven32 connect median {:.0f} us, cpu {:.0f} us (32 common subnets)\n", proven32,
             median(pairs[2]->cpu_us));
  fmt::print("ratio plain/proven32 {:.2f}\n", plain / proven32);
  fmt::print("ratio plain/proven {:.2f}\n", plain / proven);
  std::fflush(stdout);
  std::_Exit(0);  // the hosts' runtimes go with the process
}
