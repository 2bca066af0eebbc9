// A spawn storm on a broker in this process: 300 clients spawn a 10 s session each at once, and as each session
// starts (its "spawned" read) two viewers connect and subscribe to it. Prints, over the 600 viewers, how many had
// their "subscribed" before their session's "exit" reached its spawner, and the median and the slowest time from
// a subscribe to its answer, split into connecting and the request. Exits 1 when a viewer was not served while
// its session lived, or when the broker or a client cannot be set up.
// KIV_STORM_SESSIONS sets the number of sessions (300), KIV_STORM_SCRIPT the sessions' shell script.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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

constexpr int kViewersPerSession = 2;
// Output now and then, as an agent's console has, for the 10 s the session lives.
constexpr const char* kSessionScript = "for i in 1 2 3 4 5 6 7 8 9 10; do echo tick $i; sleep 1; done";

constexpr const char* kProgram = "kiv-bench-storm";

[[noreturn]] void die(const std::string& what) { kiv::bench::die(kProgram, what); }

kiv::ipc::Stream connect_client(const std::string& name) {
  auto s = kiv::bench::connect_client(kProgram, name);
  // Every read is bounded: a frame that never comes ends the read, not the benchmark's patience.
  timeval limit{120, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

// Reads until a frame of `kind` (or "error"); none when the connection ends or a read times out.
std::optional<kiv::ipc::Envelope> read_until(kiv::ipc::Stream& c, std::string_view kind) {
  for (;;) {
    auto e = kiv::ipc::read_frame(c);
    if (!e) return std::nullopt;
    if (e->kind == kind || e->kind == "error") return std::move(*e);
  }
}

struct Viewer {
  std::optional<kiv::ipc::Stream> stream;
  Clock::time_point asked{};
  Clock::time_point connected{};
  std::optional<Clock::time_point> answered;
  bool refused = false;
};

struct Session {
  std::optional<kiv::ipc::Stream> spawner;
  std::vector<Viewer> viewers;
  std::atomic<uint64_t> id{0};
  std::optional<Clock::time_point> ended;
};

}  // namespace

int main() {
  kiv::bench::raise_descriptor_limit();
  int sessions = 300;
  if (const char* n = std::getenv("KIV_STORM_SESSIONS")) sessions = std::max(1, std::atoi(n));
  char tmpl[] = "/tmp/kiv-bench-storm-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::filesystem::path dir = tmpl;
  kiv::env_set("KIV_HOME", (dir / "home").string());
  const std::string name = fmt::format("kiv-bench-storm-{}.sock", ::getpid());
  auto broker = kiv::broker::bind_broker(name, dir / "effects.log");
  if (!broker) die("bind: " + broker.error().message);
  std::thread([b = *broker] { (void)kiv::broker::serve(b); }).detach();

  std::vector<Session> all(static_cast<size_t>(sessions));
  for (auto& s : all) {
    s.spawner.emplace(connect_client(name));
    s.viewers.resize(kViewersPerSession);
  }

  std::string script = kSessionScript;
  if (const char* sc = std::getenv("KIV_STORM_SCRIPT")) script = sc;
  const auto payload = kiv::json::Value{{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24},
                                        {"cols", 80}};
  // Every client thread is started before the storm: what is timed is the broker's, not this process's
  // thread starts.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& s : all) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (!kiv::ipc::write_frame(*s.spawner, kiv::ipc::envelope_new("spawn", payload))) die("send spawn");
      auto spawned = read_until(*s.spawner, "spawned");
      if (!spawned || spawned->kind != "spawned") die("spawn not answered");
      s.id.store(spawned->payload.value("session_id", uint64_t{0}));
      s.id.notify_all();
      if (auto exit = read_until(*s.spawner, "exit"); exit && exit->kind == "exit") s.ended = Clock::now();
    });
    for (auto& v : s.viewers) {
      threads.emplace_back([&] {
        // As the session starts: its "spawned" read. Waited for, not polled: 600 threads waking every
        // millisecond would be a storm of the bench's own.
        s.id.wait(0);
        const auto sub = kiv::json::Value{{"session_id", s.id.load()}, {"from_seq", 0}, {"intent", "viewer"}};
        v.asked = Clock::now();
        v.stream.emplace(connect_client(name));
        v.connected = Clock::now();
        if (!kiv::ipc::write_frame(*v.stream, kiv::ipc::envelope_new("subscribe", sub))) die("send subscribe");
        auto answer = read_until(*v.stream, "subscribed");
        if (!answer) die("a viewer's connection ended");
        v.answered = Clock::now();
        v.refused = answer->kind == "error";
      });
    }
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();

  int served = 0, total = 0;
  std::vector<double> ms, connect_ms, request_ms;
  for (const auto& s : all) {
    for (const auto& v : s.viewers) {
      ++total;
      const double waited = std::chrono::duration<double, std::milli>(*v.answered - v.asked).count();
      ms.push_back(waited);
      connect_ms.push_back(std::chrono::duration<double, std::milli>(v.connected - v.asked).count());
      request_ms.push_back(std::chrono::duration<double, std::milli>(*v.answered - v.connected).count());
      if (!v.refused && s.ended && *v.answered < *s.ended) ++served;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%d sessions, %d viewers: %d served while their session lived, %d not\n", sessions, total, served,
              total - served);
  std::printf("of which connecting: median %.1f ms; the request itself: median %.1f ms\n",
              kiv::bench::median(connect_ms), kiv::bench::median(request_ms));
  std::printf("subscribe to answer: median %.1f ms, slowest %.1f ms; the storm took %.1f s\n",
              kiv::bench::median(ms), ms.back(),
              std::chrono::duration<double>(Clock::now() - start).count());

  if (auto path = kiv::platform::local_socket_path(name)) ::unlink(path->c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(served == total ? 0 : 1);
}
