// Two network namespaces of a test's own, joined by a veth pair with a private address on each end and their
// loopback up, so two nodes see each other only the way two hosts on one link do. Creating them needs root
// (CAP_SYS_ADMIN and CAP_NET_ADMIN); without it `error()` says why and the test skips. Everything is removed on
// destruction (deleting a namespace deletes its end of the pair).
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

class NamespacePair {
 public:
  // Namespaces and links are named after the process id, so concurrent test processes do not collide.
  NamespacePair() {
    const int id = static_cast<int>(::getpid());
    names_ = {fmt::format("kivt{}a", id), fmt::format("kivt{}b", id)};
    addrs_ = {"10.77.0.1", "10.77.0.2"};
    ip_ = ip_program();
    if (ip_.empty()) {
      error_ = "no ip program";
      return;
    }
    if (::geteuid() != 0) {
      error_ = "network namespaces need root";
      return;
    }
    const std::string veth_a = fmt::format("kv{}a", id % 100000000), veth_b = fmt::format("kv{}b", id % 100000000);
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", names_[0]},
        {"netns", "add", names_[1]},
        {"link", "add", veth_a, "netns", names_[0], "type", "veth", "peer", "name", veth_b, "netns", names_[1]},
        {"-n", names_[0], "addr", "add", addrs_[0] + "/24", "dev", veth_a},
        {"-n", names_[1], "addr", "add", addrs_[1] + "/24", "dev", veth_b},
        {"-n", names_[0], "link", "set", "lo", "up"},
        {"-n", names_[1], "link", "set", "lo", "up"},
        {"-n", names_[0], "link", "set", veth_a, "up"},
        {"-n", names_[1], "link", "set", veth_b, "up"},
    };
    for (const auto& step : steps) {
      std::vector<std::string> args = {ip_};
      args.insert(args.end(), step.begin(), step.end());
      std::string err;
      if (run_program(args, &err) != 0) {
        error_ = fmt::format("`ip {}` failed: {}", fmt::join(step, " "), err);
        return;
      }
      if (step[0] == "netns") ++created_;
    }
  }
  ~NamespacePair() {
    for (int i = 0; i < created_; ++i) run_program({ip_, "netns", "del", names_[static_cast<size_t>(i)]});
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name(size_t i) const { return names_[i]; }
  const std::string& address(size_t i) const { return addrs_[i]; }

  // Runs `f` on a thread of its own inside namespace i and returns what it returns; nullopt (and `f` not run)
  // when the thread could not enter it. Sockets it opens, and threads it starts (a runtime's workers), stay
  // in that namespace.
  template <class F>
  auto run_inside(size_t i, F f) const -> std::optional<decltype(f())> {
    std::optional<decltype(f())> out;
    std::thread([&] {
      const std::string path = "/run/netns/" + names_[i];
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered && outside_machine_namespace()) out.emplace(f());
    }).join();
    return out;
  }

  // The command line that runs `args` inside namespace i.
  std::vector<std::string> inside(size_t i, std::vector<std::string> args) const {
    std::vector<std::string> full = {ip_, "netns", "exec", names_[i]};
    full.insert(full.end(), args.begin(), args.end());
    return full;
  }

 private:
  std::string ip_, error_;
  std::array<std::string, 2> names_, addrs_;
  int created_ = 0;
};

}  // namespace kiv::testing_support
