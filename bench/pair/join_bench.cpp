/*
 * Times joins one after another against a single member process that stays up for the whole run,
 * while each join gets a new joiner process that is stopped before the next one starts. The
 * member's subnet record is written under its home before it starts, and no joiner starts until
 * the member's stderr shows the listener line for that subnet. The first failure ends the run with
 * a text naming the side or the join, so a returned vector holds exactly one figure per requested
 * join.
 */
#include "join_bench.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/crypto/random.hpp"
#include "kiv/pairing/ntp.hpp"
#include "kiv/pairing/totp.hpp"
#include "kiv/store/subnet.hpp"
#include "support/node_broker.hpp"
#include "support/node_process.hpp"

namespace kiv::bench {

namespace fs = std::filesystem;
using testing_support::NodeProcess;
using Clock = std::chrono::steady_clock;

namespace {

NodeProcess::Options node_options(const fs::path& dir, const std::string& name) {
  return NodeProcess::Options{KIV_TEST_NODE_BIN, dir / name, dir / "run", name + "-box", true};
}

}  // namespace

std::expected<std::vector<double>, std::string> time_rendezvous_joins(const fs::path& dir, int joins) {
  fs::create_directories(dir / "run");
  // An XDG runtime directory is expected to have mode 0700.
  fs::permissions(dir / "run", fs::perms::owner_all);
  env_set("XDG_RUNTIME_DIR", (dir / "run").string());

  const std::string subnet = "bench-lab";
  const auto seed = crypto::random_array<20>();
  store::SubnetStore subnets;
  subnets.subnets.push_back(store::SubnetRecord{subnet, store::seed_to_hex(seed), 1, {}, {}, "0", false});
  if (auto saved = subnets.save_to(dir / "member" / "identity" / "subnet.json"); !saved)
    return std::unexpected("member subnet.json: " + saved.error().to_string());

  NodeProcess member;
  if (!member.start(node_options(dir, "member"))) return std::unexpected("member: " + member.error());
  if (!member.wait_for_stderr(fmt::format("PAIR_MEET_UP:{} step=", subnet)))
    return std::unexpected("member: no rendezvous listener\n" + member.stderr_text());

  std::vector<double> us;
  for (int i = 0; i < joins; ++i) {
    NodeProcess joiner;
    if (!joiner.start(node_options(dir, fmt::format("joiner-{}", i)))) return std::unexpected("joiner: " + joiner.error());
    // Taken from the current step only once the joiner is up, so its start time does not age the
    // code; the clock starts after this too.
    const std::string code = pairing::pairing_code_for_step(seed, pairing::totp_step(pairing::local_unix_secs()));
    auto t0 = Clock::now();
    auto reply = testing_support::send_pair_join(joiner, subnet, code, std::nullopt);
    auto t1 = Clock::now();
    if (!reply.ok) return std::unexpected(fmt::format("join {}: {}\njoiner stderr:\n{}", i + 1, reply.detail, joiner.stderr_text()));
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    joiner.stop();
  }
  member.stop();
  return us;
}

}  // namespace kiv::bench
