// A spawn's round trip ("spawn" of /bin/true to its "spawned") on a broker in this process, first with no other
// client, then with 2,000 idle clients connected (each one a broker thread and two descriptors). Prints the
// median of each and their ratio: a spawn must not copy the broker's address space, so the ratio stays near 1.
// Exits 1 when the broker or a client cannot be set up or a spawn is not answered.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/transport.hpp"
#include "broker_client.hpp"
#include "median.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdleClients = 2000;
constexpr int kSpawns = 40;

constexpr const char* kProgram = "kiv-bench-spawn";

[[noreturn]] void die(const std::string& what) { kiv::bench::die(kProgram, what); }
kiv::ipc::Stream connect_client(const std::string& name) { return kiv::bench::connect_client(kProgram, name); }

// Milliseconds from sending "spawn" to reading its "spawned".
double spawn_round_trip(kiv::ipc::Stream& c) {
  const auto payload = kiv::json::Value{{"program", "/bin/true"}, {"rows", 24}, {"cols", 80}};
  const auto start = Clock::now();
  if (!kiv::ipc::write_frame(c, kiv::ipc::envelope_new("spawn", payload))) die("send spawn");
  for (;;) {
    auto e = kiv::ipc::read_frame(c);
    if (!e) die("read: " + e.error().message);
    if (e->kind == "error") die("spawn refused: " + e->payload.dump());
    if (e->kind == "spawned") break;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_round_trip(kiv::ipc::Stream& c, const char* label) {
  std::vector<double> ms;
  for (int i = 0; i < kSpawns; ++i) ms.push_back(spawn_round_trip(c));
  const double m = kiv::bench::median(ms);
  std::printf("%-28s median %.2f ms over %d spawns\n", label, m, kSpawns);
  return m;
}

}  // namespace

int main() {
  kiv::bench::raise_descriptor_limit();
  char tmpl[] = "/tmp/kiv-bench-spawn-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  kiv::env_set("KIV_HOME", (dir / "home").string());
  const std::string name = fmt::format("kiv-bench-spawn-{}.sock", ::getpid());
  auto broker = kiv::broker::bind_broker(name, dir / "effects.log");
  if (!broker) die("bind: " + broker.error().message);
  std::thread([b = *broker] { (void)kiv::broker::serve(b); }).detach();

  auto c = connect_client(name);
  (void)spawn_round_trip(c);  // warm-up
  const double none = median_round_trip(c, "no other client");

  std::vector<kiv::ipc::Stream> idle;
  idle.reserve(kIdleClients);
  for (int i = 0; i < kIdleClients; ++i) idle.push_back(connect_client(name));
  // Every idle client has its broker thread once a request of a later client is answered.
  auto last = connect_client(name);
  (void)spawn_round_trip(last);
  const double many = median_round_trip(c, "2000 idle clients connected");
  std::printf("ratio %.2f (2000 clients / none)\n", many / none);

  if (auto path = kiv::platform::local_socket_path(name)) ::unlink(path->c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(0);
}
