// The interop peer (kiv-quinn-peer, on quinn) as a child process, and our side of its stream protocol: the
// same echo, sink, source and close-on-request a kiv endpoint serves, and the dialer's half of each.
// The protocol is described at the top of quinn-peer/src/main.rs.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "kiv/crypto/hash.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"
#include "support/child_process.hpp"

namespace kiv::interop {

using namespace std::chrono_literals;
using quic::Connection;
using quic::Endpoint;
using quic::QuicError;
using quic::Stream;
using runtime::Task;

// The tests' byte pattern (tests/support/quic_fixture.hpp) made a piece at a time.
class PatternStream {
 public:
  explicit PatternStream(uint32_t seed) : x_(seed * 2654435761u + 1) {}
  void fill(std::span<uint8_t> out) {
    for (auto& b : out) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 17;
      x_ ^= x_ << 5;
      b = static_cast<uint8_t>(x_);
    }
  }

 private:
  uint32_t x_;
};

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  PatternStream(seed).fill(v);
  return v;
}

inline std::string hex_of(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// ---- the peer process ----

class QuinnProcess {
 public:
  QuinnProcess() = default;
  ~QuinnProcess() { stop(); }

  bool start(std::vector<std::string> args) {
    args.insert(args.begin(), KIV_QUINN_PEER_BIN);
    return child_.spawn(std::move(args), {"PATH=/usr/bin:/bin"});
  }

  // The first line not yet taken that starts with `prefix` (the lines before it are kept in text()).
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = taken_; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) {
          taken_ = i + 1;
          return lines_[i];
        }
      }
      if (eof_ || std::chrono::steady_clock::now() >= until) return std::nullopt;
      read_some(100ms);
    }
  }

  void say(std::string_view line) {
    if (child_.stdin_fd() < 0) return;
    std::string l = std::string(line) + "\n";
    [[maybe_unused]] auto n = ::write(child_.stdin_fd(), l.data(), l.size());
  }

  // Waits (at most `limit`) for the process to end, reading all it writes; its exit status, or -1.
  int wait_exit(std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < until) read_some(100ms);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return child_.wait(std::max(left, 0ms)).value_or(-1);
  }

  // Closes stdin (a server ends then) and waits 10 s, reading what it writes meanwhile; then signals it.
  void stop() {
    child_.close_stdin();
    if (child_.pid() > 0) wait_exit(10s);
    child_.stop(0ms);
  }

  void kill() { child_.kill(); }

  std::string text() const {
    std::string out;
    for (auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void read_some(std::chrono::milliseconds wait) {
    pollfd p{child_.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  testing_support::ChildProcess child_;
  bool eof_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
};

// A quinn server: its address and id once it listens.
struct QuinnServer {
  QuinnProcess process;
  quic::EndpointAddr addr;

  bool start(const quic::Seed& seed, std::vector<std::string> extra) {
    std::vector<std::string> args = {"server", "--seed", hex_of(seed)};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!process.start(args)) return false;
    auto line = process.wait_line("LISTEN ");
    if (!line) return false;
    std::istringstream words(*line);
    std::string word, where, id;
    words >> word >> where >> id;
    auto a = quic::parse_socket_addr(where);
    auto i = quic::EndpointId::from_hex(id);
    if (!a || !i) return false;
    addr = quic::EndpointAddr{*i, {*a}};
    return true;
  }
};

// Runs a quinn client to its end: exit status and everything it printed.
struct ClientRun {
  int status = -1;
  std::string out;
  bool has(std::string_view line) const { return out.find(line) != std::string::npos; }
};

// A quinn client's arguments: dialing `to` as `seed`'s key, then `extra` (options and the action).
inline std::vector<std::string> client_args(const quic::Seed& seed, const quic::EndpointAddr& to,
                                            std::vector<std::string> extra) {
  std::vector<std::string> args = {"client", "--seed", hex_of(seed), "--peer-id", to.id.to_hex(), "--connect"};
  args.push_back(quic::socket_addr_text(to.addrs.at(0)));
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

inline ClientRun run_quinn_client(const quic::Seed& seed, const quic::EndpointAddr& to, std::vector<std::string> extra,
                                  std::chrono::milliseconds limit = 120s) {
  QuinnProcess p;
  ClientRun r;
  if (!p.start(client_args(seed, to, std::move(extra)))) return r;
  r.status = p.wait_exit(limit);
  if (r.status < 0) p.kill();
  r.out = p.text();
  return r;
}

// ---- our side of the protocol ----

// What an endpoint serving the protocol saw: the peers it accepted and how their connections ended.
struct ServeLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<quic::EndpointId> accepted;
  std::vector<QuicError> closes;
  // With `keep`, every accepted connection's handle stays here, as an application keeping streams for replay
  // keeps them: what a connection holds must go when it ends, not with its last handle.
  bool keep = false;
  std::vector<Connection> kept;

  size_t closes_with(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(
        closes.begin(), closes.end(), [&](const QuicError& e) { return e.message.find(text) != std::string::npos; }));
  }

  // The first close (waiting at most `limit`).
  std::optional<QuicError> wait_close(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !closes.empty(); })) return std::nullopt;
    return closes.front();
  }
  size_t accepted_count() {
    std::lock_guard lock(mu);
    return accepted.size();
  }
  bool wait_accepted(size_t n, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return accepted.size() >= n; });
  }
};

inline Task<void> serve_stream(Connection conn, Stream s) {
  uint8_t op = 0;
  if (!co_await s.read_exact({&op, 1})) co_return;
  std::vector<uint8_t> buf(64 << 10);
  if (op == 'E' || op == 'S' || op == 'D' || op == 'K') {
    std::vector<uint8_t> all;
    uint64_t n = 0;
    for (;;) {
      auto r = co_await s.read(buf);
      if (!r) co_return;
      if (*r == 0) break;
      n += *r;
      if (op == 'E' && !co_await s.write_all({buf.data(), *r})) co_return;
      if (op == 'S') all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    std::vector<uint8_t> answer;
    if (op == 'S' || op == 'D') put_u64(answer, n);
    if (op == 'S') {
      auto d = crypto::sha256(all);
      answer.insert(answer.end(), d.begin(), d.end());
    }
    if (!answer.empty() && !co_await s.write_all(answer)) co_return;
    co_await s.finish();
  } else if (op == 'R') {
    uint8_t head[12];
    if (!co_await s.read_exact(head)) co_return;
    uint64_t n = get_u64(head);
    uint32_t seed = head[8] | head[9] << 8 | head[10] << 16 | uint32_t{head[11]} << 24;
    PatternStream gen(seed);
    for (uint64_t sent = 0; sent < n;) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n - sent, buf.size()));
      gen.fill({buf.data(), k});
      if (!co_await s.write_all({buf.data(), k})) co_return;
      sent += k;
    }
    co_await s.finish();
  } else if (op == 'C') {
    uint8_t code[8];
    if (!co_await s.read_exact(code)) co_return;
    conn.close(get_u64(code), "closed on request");
  }
}

inline Task<void> serve_connection(Connection conn, std::shared_ptr<ServeLog> log) {
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(
      ex,
      [](Connection c, std::shared_ptr<ServeLog> log) -> Task<void> {
        auto why = co_await c.closed();
        std::lock_guard lock(log->mu);
        log->closes.push_back(why);
        log->cv.notify_all();
      }(conn, log),
      "interop close watch");
  for (;;) {
    auto s = co_await conn.accept_stream();
    if (!s) co_return;
    runtime::spawn(ex, serve_stream(conn, *s), "interop stream");
  }
}

// Serves the protocol on every connection `ep` accepts until it is closed.
inline Task<void> serve(Endpoint ep, std::shared_ptr<ServeLog> log) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    {
      std::lock_guard lock(log->mu);
      log->accepted.push_back(incoming->remote_id());
      if (conn && log->keep) log->kept.push_back(*conn);
      // A connection the peer closed before it was taken ends here, with the peer's reason.
      if (!conn) log->closes.push_back(conn.error());
      log->cv.notify_all();
    }
    if (!conn) continue;
    runtime::spawn(ex, serve_connection(*conn, log), "interop connection");
  }
}

// The dialer's halves; each returns what went wrong, empty when all was right.
inline Task<std::string> echo_once(Connection conn, std::string_view body) {
  auto s = co_await conn.open_stream();
  if (!s) co_return "open: " + s.error().message;
  std::vector<uint8_t> out(body.size() + 1, 'E');
  std::memcpy(out.data() + 1, body.data(), body.size());
  if (auto w = co_await s->write_all(out); !w) co_return "write: " + w.error().message;
  if (auto f = co_await s->finish(); !f) co_return "finish: " + f.error().message;
  auto back = co_await s->read_to_end(1 << 16);
  if (!back) co_return "read: " + back.error().message;
  if (std::string(back->begin(), back->end()) != body) co_return "echo differs";
  co_return "";
}

// Sends pattern(n, 7) to the peer's hashing sink and checks its count and digest.
inline Task<std::string> send_checked(Connection conn, size_t n) {
  auto s = co_await conn.open_stream();
  if (!s) co_return "open: " + s.error().message;
  uint8_t op = 'S';
  if (auto w = co_await s->write_all({&op, 1}); !w) co_return "write: " + w.error().message;
  std::vector<uint8_t> buf(64 << 10);
  PatternStream gen(7);
  for (size_t sent = 0; sent < n;) {
    size_t k = std::min(n - sent, buf.size());
    gen.fill({buf.data(), k});
    if (auto w = co_await s->write_all({buf.data(), k}); !w) co_return "write: " + w.error().message;
    sent += k;
  }
  if (auto f = co_await s->finish(); !f) co_return "finish: " + f.error().message;
  auto answer = co_await s->read_to_end(64);
  if (!answer) co_return "read: " + answer.error().message;
  if (answer->size() != 40) co_return fmt::format("answer of {} bytes", answer->size());
  if (get_u64(answer->data()) != n) co_return fmt::format("the sink counted {}", get_u64(answer->data()));
  auto want = crypto::sha256(pattern_bytes(n, 7));
  if (!std::equal(want.begin(), want.end(), answer->begin() + 8)) co_return "digest differs";
  co_return "";
}

// Asks the peer's source for pattern(n, 9) and checks its digest.
inline Task<std::string> receive_checked(Connection conn, size_t n) {
  auto s = co_await conn.open_stream();
  if (!s) co_return "open: " + s.error().message;
  std::vector<uint8_t> head = {'R'};
  put_u64(head, n);
  for (int i = 0; i < 4; ++i) head.push_back(static_cast<uint8_t>(9u >> (8 * i)));
  if (auto w = co_await s->write_all(head); !w) co_return "write: " + w.error().message;
  if (auto f = co_await s->finish(); !f) co_return "finish: " + f.error().message;
  auto got = co_await s->read_to_end(n + 1);
  if (!got) co_return "read: " + got.error().message;
  if (got->size() != n) co_return fmt::format("{} bytes came", got->size());
  if (crypto::sha256(*got) != crypto::sha256(pattern_bytes(n, 9))) co_return "digest differs";
  co_return "";
}

inline Task<std::string> ask_close(Connection conn, uint64_t code) {
  auto s = co_await conn.open_stream();
  if (!s) co_return "open: " + s.error().message;
  std::vector<uint8_t> head = {'C'};
  put_u64(head, code);
  if (auto w = co_await s->write_all(head); !w) co_return "write: " + w.error().message;
  co_await s->finish();
  co_return "";
}

}  // namespace kiv::interop
