// Nodes in processes of their own for the end-to-end tests and benchmarks: each one is kiv-test-node (its path
// given by the caller) with its own data home, started with a small fixed environment (its machine name, a private runtime directory shared by the nodes
// of one test so local discovery and the broker sockets stay among them, the clock-offset probe off), its
// stderr kept in a file beside the home. Stopping closes its stdin; a node that does not end is signalled
// (child_process.hpp).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/json/value.hpp"
#include "support/child_process.hpp"

namespace kiv::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class NodeProcess {
 public:
  struct Options {
    fs::path program;         // kiv-test-node
    fs::path home;
    fs::path runtime_dir;     // XDG_RUNTIME_DIR of the node
    std::string machine_name; // COMPUTERNAME of the node
    bool discovery = false;
    std::optional<uint16_t> port;      // bind every interface on this port instead of loopback
    std::vector<std::string> launcher; // a command the node runs under (it must exec the node), e.g. `ip netns exec NS`
    std::optional<size_t> finished_kept;  // the host's bound on finished streams kept (--finished-kept)
  };

  NodeProcess() = default;
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() { stop(); }

  // Starts the node and waits (at most 30 s) for its READY line; false with `error_` set otherwise.
  bool start(Options options) {
    options_ = std::move(options);
    // The node makes its home itself (a test may have put files in it before).
    fs::create_directories(options_.home.parent_path());
    stderr_path_ = options_.home.parent_path() / (options_.home.filename().string() + ".stderr");
    int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) return failed("stderr file");
    std::vector<std::string> args = options_.launcher;
    args.insert(args.end(), {options_.program.string(), "--home", options_.home.string()});
    if (options_.discovery) args.push_back("--discovery");
    if (options_.port) {
      args.emplace_back("--port");
      args.push_back(std::to_string(*options_.port));
    }
    if (options_.finished_kept) {
      args.emplace_back("--finished-kept");
      args.push_back(std::to_string(*options_.finished_kept));
    }
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + options_.runtime_dir.string(),
        "COMPUTERNAME=" + options_.machine_name,
        "KIV_NTP_SERVER=off",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "HOME"}) {
      if (auto v = env_get_os(keep)) env.push_back(fmt::format("{}={}", keep, *v));
    }
    const bool spawned = child_.spawn(std::move(args), std::move(env), err);
    ::close(err);
    if (!spawned) return failed("spawn");
    std::string line = read_line(child_.stdout_fd(), 30s);
    child_.close_stdout();
    std::istringstream words(line);
    std::string ready, addr;
    words >> ready >> socket_ >> node_id_;
    std::getline(words >> std::ws, addr);
    auto parsed = json::parse(addr);
    if (ready != "READY" || !parsed) return failed("no READY line, got: " + line + "\nstderr:\n" + stderr_text());
    addr_ = *parsed;
    return true;
  }

  // Waits (at most `limit`) for the process to end; true when it ended with status 0.
  bool wait_exit(std::chrono::milliseconds limit) { return child_.wait(limit) == 0; }

  // Closes stdin and waits (at most 20 s) for the process, then signals it when it does not end. True when it
  // ended by itself with status 0.
  bool stop() { return child_.stop(20s) == 0; }

  void kill() { child_.kill(); }

  // Polls the node's stderr (at most `limit`) for a line containing `needle`.
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds limit = 30s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stderr_text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string stderr_text() const { return read_text(stderr_path_); }
  const std::string& socket() const { return socket_; }
  const std::string& node_id() const { return node_id_; }
  const json::Value& addr() const { return addr_; }
  const fs::path& home() const { return options_.home; }
  pid_t pid() const { return child_.pid(); }
  const std::string& error() const { return error_; }

 private:
  bool failed(std::string what) {
    error_ = std::move(what);
    kill();
    return false;
  }

  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    return line;
  }

  Options options_;
  fs::path stderr_path_;
  ChildProcess child_;
  std::string socket_, node_id_, error_;
  json::Value addr_;
};

}  // namespace kiv::testing_support
