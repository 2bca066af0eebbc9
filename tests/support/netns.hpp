// Network namespaces of a test's own: two hosts joined by a veth pair, or several hosts on one bridged link with
// a host behind a router, their loopback up. Creating them needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN);
// without it `error()` says why and the test skips. Everything is removed on destruction (deleting a namespace
// deletes its ends of the links).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/machine_namespace.hpp"

namespace kiv::testing_support {

// The `ip` program, or empty when there is none.
inline std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs a program (no shell) and returns its exit status, -1 when it could not run; its stderr goes to `err`.
inline int run_program(const std::vector<std::string>& args, std::string* err = nullptr) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (err) *err = text;
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces of a test's own, named after the process id so concurrent test processes do not collide, and
// removed (with their ends of every link) on destruction. A derived topology adds its namespaces with
// `add_namespace` and builds its links with `ip` steps; the first step that fails sets `error()`.
class NamespaceSet {
 public:
  NamespaceSet() {
    ip_ = ip_program();
    if (ip_.empty()) error_ = "no ip program";
    else if (::geteuid() != 0) error_ = "network namespaces need root";
  }
  ~NamespaceSet() {
    for (const auto& n : created_) run_program({ip_, "netns", "del", n});
  }
  NamespaceSet(const NamespaceSet&) = delete;
  NamespaceSet& operator=(const NamespaceSet&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Runs `f` on a thread of its own inside namespace `ns` and returns what it returns; nullopt (and `f` not
  // run) when the thread could not enter it. Sockets it opens, and threads it starts (a runtime's workers),
  // stay in that namespace.
  template <class F>
  static auto run_in(const std::string& ns, F f) -> std::optional<decltype(f())> {
    std::optional<decltype(f())> out;
    std::thread([&] {
      const std::string path = "/run/netns/" + ns;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered && outside_machine_namespace()) out.emplace(f());
    }).join();
    return out;
  }

  // The command line that runs `args` inside namespace `ns`.
  std::vector<std::string> inside_ns(const std::string& ns, std::vector<std::string> args) const {
    std::vector<std::string> full = {ip_, "netns", "exec", ns};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

 protected:
  static int id() { return static_cast<int>(::getpid()); }
  // Creates namespace `kivt<pid><suffix>` with its loopback up; returns its name.
  std::string add_namespace(const std::string& suffix) {
    const std::string name = fmt::format("kivt{}{}", id(), suffix);
    if (!step({"netns", "add", name})) return name;
    created_.push_back(name);
    step({"-n", name, "link", "set", "lo", "up"});
    return name;
  }
  // One `ip` step; false (and error() set) when it, or an earlier one, failed.
  bool step(const std::vector<std::string>& args) {
    if (!ok()) return false;
    std::vector<std::string> full = {ip_};
    full.insert(full.end(), args.begin(), args.end());
    std::string err;
    if (run_program(full, &err) != 0) error_ = fmt::format("`ip {}` failed: {}", fmt::join(args, " "), err);
    return ok();
  }
  // A sysctl of namespace `ns` (a path under /proc/sys), set from inside it.
  bool set_sysctl(const std::string& ns, const std::string& path, const std::string& value) {
    if (!ok()) return false;
    auto written = run_in(ns, [&] {
      const int fd = ::open(("/proc/sys/" + path).c_str(), O_WRONLY | O_CLOEXEC);
      const bool done = fd >= 0 && ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
      if (fd >= 0) ::close(fd);
      return done;
    });
    if (!written || !*written) error_ = fmt::format("cannot set {} in {}", path, ns);
    return ok();
  }

 private:
  std::string ip_, error_;
  std::vector<std::string> created_;
};

// Two namespaces joined by a veth pair with a private address on each end (10.77.0.1 and .2, /24), so two
// nodes see each other only the way two hosts on one link do.
class NamespacePair : public NamespaceSet {
 public:
  NamespacePair() {
    names_ = {add_namespace("a"), add_namespace("b")};
    addrs_ = {"10.77.0.1", "10.77.0.2"};
    const std::string veth_a = fmt::format("kv{}a", id() % 100000000), veth_b = fmt::format("kv{}b", id() % 100000000);
    step({"link", "add", veth_a, "netns", names_[0], "type", "veth", "peer", "name", veth_b, "netns", names_[1]});
    step({"-n", names_[0], "addr", "add", addrs_[0] + "/24", "dev", veth_a});
    step({"-n", names_[1], "addr", "add", addrs_[1] + "/24", "dev", veth_b});
    step({"-n", names_[0], "link", "set", veth_a, "up"});
    step({"-n", names_[1], "link", "set", veth_b, "up"});
  }

  const std::string& name(size_t i) const { return names_[i]; }
  const std::string& address(size_t i) const { return addrs_[i]; }
  template <class F>
  auto run_inside(size_t i, F f) const {
    return run_in(names_[i], std::move(f));
  }
  std::vector<std::string> inside(size_t i, std::vector<std::string> args) const { return inside_ns(names_[i], std::move(args)); }

 private:
  std::array<std::string, 2> names_, addrs_;
};

// `hosts` namespaces on one bridged link (10.78.0.1, .2, ... /24; the bridge in a namespace of its own), and
// with `far` set a host behind a router: the router is 10.78.0.254 on the link and forwards to the far host,
// 10.79.0.2/24, on a link of its own; every link host routes 10.79.0.0/24 through it. So the far host reaches
// the link hosts by unicast, the way a host two hops away does, and never hears their link-local multicast.
class NamespaceLan : public NamespaceSet {
 public:
  static constexpr const char* kFarAddress = "10.79.0.2";
  static constexpr const char* kRouterAddress = "10.78.0.254";

  explicit NamespaceLan(size_t hosts, bool far = false) {
    const std::string sw = add_namespace("s");
    step({"-n", sw, "link", "add", "br0", "type", "bridge"});
    step({"-n", sw, "link", "set", "br0", "up"});
    // A port of the bridge: a veth from namespace `ns` (named `dev` there) to the bridge.
    auto attach = [&](const std::string& ns, const std::string& dev, const std::string& addr) {
      const std::string port = fmt::format("kv{}p{}", id() % 10000000, ports_++);
      step({"link", "add", dev, "netns", ns, "type", "veth", "peer", "name", port, "netns", sw});
      step({"-n", sw, "link", "set", port, "master", "br0"});
      step({"-n", sw, "link", "set", port, "up"});
      step({"-n", ns, "addr", "add", addr + "/24", "dev", dev});
      step({"-n", ns, "link", "set", dev, "up"});
    };
    for (size_t i = 0; i < hosts; ++i) {
      names_.push_back(add_namespace(fmt::format("h{}", i)));
      addrs_.push_back(fmt::format("10.78.0.{}", i + 1));
      attach(names_.back(), "eth0", addrs_.back());
    }
    if (!far) return;
    const std::string router = add_namespace("r");
    far_ = add_namespace("f");
    attach(router, "eth0", kRouterAddress);
    step({"link", "add", "eth1", "netns", router, "type", "veth", "peer", "name", "eth0", "netns", far_});
    step({"-n", router, "addr", "add", "10.79.0.1/24", "dev", "eth1"});
    step({"-n", router, "link", "set", "eth1", "up"});
    step({"-n", far_, "addr", "add", std::string(kFarAddress) + "/24", "dev", "eth0"});
    step({"-n", far_, "link", "set", "eth0", "up"});
    step({"-n", far_, "route", "add", "default", "via", "10.79.0.1"});
    set_sysctl(router, "net/ipv4/ip_forward", "1");
    for (const auto& n : names_) step({"-n", n, "route", "add", "10.79.0.0/24", "via", kRouterAddress});
  }

  size_t hosts() const { return names_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }
  const std::string& address(size_t i) const { return addrs_[i]; }
  // The far host's namespace (empty without one).
  const std::string& far_name() const { return far_; }
  template <class F>
  auto run_inside(size_t i, F f) const {
    return run_in(names_[i], std::move(f));
  }
  template <class F>
  auto run_far(F f) const {
    return run_in(far_, std::move(f));
  }
  std::vector<std::string> inside(size_t i, std::vector<std::string> args) const { return inside_ns(names_[i], std::move(args)); }

 private:
  std::vector<std::string> names_, addrs_;
  std::string far_;
  int ports_ = 0;
};

}  // namespace kiv::testing_support
