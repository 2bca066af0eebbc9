// Shared fixtures of the WAN tests: a fresh data home per test (KIV_HOME), a loopback TCP listener that records
// what it is sent, a capture of this process's stderr, and rows of the agent registry.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"
#include "kiv/base/env.hpp"
#include "kiv/store/registry.hpp"
#include "support/temp_dir.hpp"

namespace kiv::wan::testing {

// The id of the node that sends the cases' messages.
inline const std::string kPeer(64, 'a');

// A fresh data home exported as KIV_HOME for the test's duration.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override { kiv::env_set("KIV_HOME", home_.string()); }
  void TearDown() override { kiv::env_unset("KIV_HOME"); }
  testing_support::TempDir made_{"kiv-wan-test"};
  std::filesystem::path home_ = made_.path();
};

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback listener on an ephemeral port.
class Listener {
 public:
  explicit Listener(int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

  // Whether a connection is waiting to be accepted (without accepting it).
  bool has_pending(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Accepts one connection and reads until the peer closes it or the deadline passes.
  std::optional<std::string> receive_one(std::chrono::milliseconds deadline = std::chrono::seconds(5)) const {
    if (!has_pending(deadline)) return std::nullopt;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    std::string out;
    auto until = std::chrono::steady_clock::now() + deadline;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback address on which nothing listens (the port was just released).
inline std::string dead_address() {
  Listener l;
  auto addr = l.address();
  l.close();
  return addr;
}

using testing_support::StderrCapture;

inline size_t count_lines_with(const std::string& text, std::string_view tag) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(tag)) ++n;
  return n;
}

// Registers an agent row in <dir>/.registry.
inline void register_agent(const std::filesystem::path& dir, std::string_view id, std::string_view address,
                           int64_t pid) {
  auto db = kiv::store::agents_open(dir);
  ASSERT_TRUE(db.has_value());
  auto st = db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'now')");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->bind_text(1, id).has_value());
  ASSERT_TRUE(st->bind_text(2, address).has_value());
  ASSERT_TRUE(st->bind_int64(3, pid).has_value());
  ASSERT_TRUE(st->run().has_value());
}

// The pid of a child that has exited and been reaped: it names no process.
inline int64_t reaped_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace kiv::wan::testing
