// Test side of a broker connection: a raw frame client over a real local socket, every read bounded by a
// deadline, and a fixture that binds a broker in a fresh temporary home with stderr captured to a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/env.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "kiv/ipc/session_payloads.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/platform/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace kiv::broker::testing {

// A frame as the link carries it: the body behind its 4-byte big-endian length, for send_raw.
inline std::string framed(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(body);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ipc::Envelope;
using json::Value;

class TestClient {
 public:
  explicit TestClient(ipc::Stream stream) : stream_(std::move(stream)) {}

  static std::unique_ptr<TestClient> connect(const std::string& name, bool hello = true) {
    auto stream = ipc::connect_local(name);
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message);
    if (!stream) return nullptr;
    auto c = std::make_unique<TestClient>(std::move(*stream));
    if (hello) {
      EXPECT_TRUE(ipc::send_hello(c->stream_, ipc::Role::Brain).has_value());
    }
    return c;
  }

  void send(const Envelope& e) { EXPECT_TRUE(ipc::write_frame(stream_, e).has_value()) << e.kind; }
  void send(std::string_view kind, Value payload = Value(nullptr)) { send(ipc::envelope_new(kind, std::move(payload))); }
  void send_raw(std::string_view bytes) {
    ASSERT_EQ(::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // The next frame, or none at the deadline or at the end of the stream (then `closed()`).
  std::optional<Envelope> next(std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto e = take_buffered()) return e;
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads until a frame of `kind` (and matching `pred`) arrives; the others read meanwhile are kept in `seen`.
  std::optional<Envelope> wait_for(std::string_view kind, std::chrono::milliseconds limit = 30s,
                                   std::function<bool(const Envelope&)> pred = {}) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!e) return std::nullopt;
      if (e->kind == kind && (!pred || pred(*e))) return e;
      seen.push_back(std::move(*e));
    }
    return std::nullopt;
  }

  // The message of the next "error" frame.
  std::string error_text(std::chrono::milliseconds limit = 30s) {
    auto e = wait_for("error", limit);
    return e ? e->payload.value("message", std::string("<no message>")) : "<no error frame>";
  }

  // Output of one session gathered until `needle` shows up; checks that seq numbers run on without gaps.
  bool output_until(uint64_t session_id, std::string_view needle, std::chrono::milliseconds limit = 30s) {
    absorb_seen(session_id);
    auto deadline = Clock::now() + limit;
    while (text_.find(needle) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      auto e = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!e) return false;
      absorb(session_id, *e);
    }
    return true;
  }

  void absorb(uint64_t session_id, const Envelope& e) {
    if (e.kind == "output" && e.payload.value("session_id", uint64_t{0}) == session_id) {
      uint64_t seq = e.payload.value("seq", uint64_t{0});
      if (next_seq_ && seq != *next_seq_) gaps = true;
      next_seq_ = seq + 1;
      seqs.push_back(seq);
      auto bytes = json::b64_decode(e.payload.value("data_b64", std::string()));
      if (bytes) text_.append(bytes->begin(), bytes->end());
    } else {
      seen.push_back(e);
    }
  }

  // Takes the session's output frames out of `seen`, in order.
  void absorb_seen(uint64_t session_id) {
    std::deque<Envelope> rest;
    for (auto& e : seen) {
      if (e.kind == "output" && e.payload.value("session_id", uint64_t{0}) == session_id) {
        absorb(session_id, e);
      } else {
        rest.push_back(std::move(e));
      }
    }
    seen = std::move(rest);
  }

  const std::string& text() const { return text_; }
  bool closed() const { return closed_; }
  int fd() const { return stream_.native_handle(); }

  std::deque<Envelope> seen;
  std::vector<uint64_t> seqs;
  bool gaps = false;

 private:
  std::optional<Envelope> take_buffered() {
    if (buf_.size() < 4) return std::nullopt;
    auto* p = reinterpret_cast<const uint8_t*>(buf_.data());
    size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    if (buf_.size() < 4 + n) return std::nullopt;
    auto e = ipc::decode_frame_body(std::string_view(buf_).substr(4, n));
    buf_.erase(0, 4 + n);
    EXPECT_TRUE(e.has_value());
    return e ? std::optional<Envelope>(std::move(*e)) : std::nullopt;
  }

  ipc::Stream stream_;
  std::string buf_;
  bool closed_ = false;
  std::string text_;
  std::optional<uint64_t> next_seq_;
};

inline Value spawn_payload(std::string script, uint16_t rows = 24, uint16_t cols = 80, std::string endpoint = "") {
  Value v = {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", rows}, {"cols", cols}};
  if (!endpoint.empty()) v["endpoint"] = endpoint;
  return v;
}

inline Value input_payload(uint64_t sid, std::string_view text, std::optional<uint64_t> op_id = std::nullopt,
                           std::optional<bool> ack = std::nullopt) {
  Value v = {{"session_id", sid}, {"data_b64", json::b64_encode(text)}};
  if (op_id) v["op_id"] = *op_id;
  if (ack) v["ack"] = *ack;
  return v;
}

inline Value subscribe_payload(uint64_t sid, uint64_t from_seq, std::string intent,
                               std::optional<std::string> by = std::nullopt) {
  Value v = {{"session_id", sid}, {"from_seq", from_seq}, {"intent", intent}};
  if (by) v["by"] = *by;
  return v;
}

// A broker bound in a fresh home, its accept loop on a detached thread, stderr captured.
class BrokerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env_set("KIV_HOME", (dir_ / "home").string());
    std::filesystem::create_directories(dir_ / "home" / "owlery");
    stderr_.emplace();
    bind();
  }

  void TearDown() override {
    // The broker keeps running (nothing stops one); only its name goes.
    if (auto path = platform::local_socket_path(name_)) ::unlink(path->c_str());
    stderr_.reset();
  }

  // The network host the broker is bound with: none, unless a fixture gives one.
  virtual net::NetHostPtr broker_host() { return nullptr; }
  // How the accept loop starts its clients' threads.
  virtual ThreadSpawner client_threads() { return spawn_detached; }
  // How long the broker's writes to a client may block.
  virtual std::chrono::seconds client_send_timeout() { return kClientSendTimeout; }

  void bind() {
    static std::atomic<int> counter{0};
    name_ = fmt::format("kiv-broker-test-{}-{}.sock", ::getpid(), counter.fetch_add(1));
    auto b = bind_broker(name_, dir_ / "node" / "effects.log", broker_host(),
                         BrokerOptions{.client_send_timeout = client_send_timeout()});
    ASSERT_TRUE(b.has_value()) << b.error().message;
    broker_ = *b;
    std::thread([b = *b, spawn = client_threads()] { serve(b, spawn); }).detach();
  }

  std::unique_ptr<TestClient> client(bool hello = true) { return TestClient::connect(name_, hello); }

  // Spawns through `c` and returns the session id from "spawned".
  uint64_t spawn(TestClient& c, const Value& payload) {
    c.send("spawn", payload);
    auto e = c.wait_for("spawned");
    EXPECT_TRUE(e.has_value()) << "no spawned reply";
    return e ? e->payload.value("session_id", uint64_t{0}) : 0;
  }

  std::string captured_stderr() { return stderr_ ? stderr_->peek() : std::string(); }

  // Polls the captured stderr until it holds `needle`.
  bool stderr_has(std::string_view needle, std::chrono::milliseconds limit = 30s) {
    return testing_support::eventually([&] { return captured_stderr().find(needle) != std::string::npos; }, limit);
  }

  // The "sessions" list of a fresh request through `c`.
  Value sessions(TestClient& c) {
    c.send("sessions");
    auto e = c.wait_for("sessions-reply");
    return e ? e->payload["sessions"] : Value();
  }

  bool session_gone(TestClient& c, uint64_t sid, std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      bool present = false;
      for (const auto& s : sessions(c)) present |= s.value("session_id", uint64_t{0}) == sid;
      if (!present) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing_support::TempDir tmp_{"kiv-broker"};
  std::filesystem::path dir_ = tmp_.path();
  std::optional<testing_support::StderrCapture> stderr_;
  std::string name_;
  SessionBrokerPtr broker_;
};

}  // namespace kiv::broker::testing
