// kiv-test-node: one node in a process of its own, for tests that need several nodes on one machine.
//   kiv-test-node --home DIR [--port N] [--discovery] [--finished-kept N]
// Binds a network host (loopback unless a port is given; local discovery only with --discovery) with the node
// key of DIR's identity/node.key (created when missing) and a broker on top of it, prints
//   READY <broker socket name> <node id> <own address JSON>
// on standard output and serves until standard input closes or SIGTERM comes; on SIGTERM it closes its host
// first, so its endpoint says goodbye on the link. Diagnostics go to stderr.
// --discovery with --port sends multicast on every interface, so it refuses to run in the machine's own
// network namespace (that of process 1): tests give such nodes namespaces of their own.
// --finished-kept N: the finished streams the host keeps for replay (kFinishedStreamsKept unless given), so
// that tests of retention need no flood of thousands of finishes.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/signals.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/json/value.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "support/machine_namespace.hpp"

namespace {

struct Options {
  std::string home;
  std::optional<uint16_t> port;
  bool discovery = false;
  std::optional<size_t> finished_kept;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr,
               "kiv-test-node: %.*s\nusage: kiv-test-node --home DIR [--port N] [--discovery] [--finished-kept N]\n",
               static_cast<int>(why.size()), why.data());
  std::_Exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      o.home = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      uint16_t port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc{} || end != v.data() + v.size()) usage("bad port");
      o.port = port;
    } else if (arg == "--discovery") {
      o.discovery = true;
    } else if (arg == "--finished-kept" && i + 1 < argc) {
      std::string_view v = argv[++i];
      size_t kept = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), kept);
      if (ec != std::errc{} || end != v.data() + v.size() || kept == 0) usage("bad --finished-kept");
      o.finished_kept = kept;
    } else {
      usage(fmt::format("unknown argument {}", arg));
    }
  }
  if (o.home.empty()) usage("--home is required");
  return o;
}

[[noreturn]] void fail(std::string_view what) {
  std::fprintf(stderr, "kiv-test-node: %.*s\n", static_cast<int>(what.size()), what.data());
  std::_Exit(1);
}

// Until standard input reaches its end (false) or SIGTERM arrives (true).
bool wait_for_stop(int sigfd) {
  pollfd fds[2] = {{0, POLLIN, 0}, {sigfd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return true;
    if (fds[0].revents) {
      char buf[256];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts = parse(argc, argv);
  if (opts.discovery && opts.port && !kiv::testing_support::outside_machine_namespace()) {
    fail("--discovery with --port runs only in a network namespace other than the machine's own");
  }
  // Blocked before any thread starts, so only the signalfd sees it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  int sigfd = ::signalfd(-1, &term, SFD_CLOEXEC);
  if (sigfd < 0) fail("signalfd failed");
  kiv::ignore_sigpipe();

  kiv::env_set("KIV_HOME", opts.home);
  if (auto made = kiv::store::create_private_dirs(opts.home); !made) fail(made.error().message);
  auto key = kiv::store::load_or_create_node_key(kiv::store::node_key_path());
  if (!key) fail(key.error().to_string());

  kiv::net::NetHostConfig config;
  config.relay = kiv::quic::RelayChoice::disabled();
  config.node_key = std::move(*key);
  config.bind_mode = opts.port ? kiv::quic::BindMode::on_port(*opts.port) : kiv::quic::BindMode::loopback();
  config.no_mdns = !opts.discovery;
  if (opts.finished_kept) config.finished_streams_kept = *opts.finished_kept;
  auto host = kiv::net::start_net_host(std::move(config));
  if (!host) fail(fmt::format("net host start: {}", host.error().message));
  std::string node_id = (*host)->node_id_hex();
  auto addr = kiv::json::write_compact((*host)->own_addr()).value_or("null");

  std::string sock = fmt::format("kiv-test-node-{}.sock", ::getpid());
  // The broker gets the host without owning it, so that SIGTERM can close it here; a request the broker is
  // still serving then is cut short by the exit that follows.
  kiv::net::NetHostPtr own_host = std::move(*host);
  kiv::net::NetHostPtr lent(own_host.get(), [](kiv::net::NetHost*) {});
  auto broker = kiv::broker::bind_broker(sock, std::filesystem::path(opts.home) / "effects.log", lent);
  if (!broker) fail(fmt::format("bind broker: {}", broker.error().message));
  std::thread([b = *broker] { kiv::run_guarded("broker accept loop", [&] { (void)kiv::broker::serve(b); }); })
      .detach();

  std::printf("READY %s %s %s\n", sock.c_str(), node_id.c_str(), addr.c_str());
  std::fflush(stdout);
  const bool terminated = wait_for_stop(sigfd);
  if (terminated) own_host.reset();
  std::fflush(stderr);
  // The broker has no stop: end the process as it stands. Discovery records of a process that is gone are
  // skipped and removed by the next lookup.
  std::_Exit(0);
}
