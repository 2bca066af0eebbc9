// A client connection as the network host sees it: the ClientWriter of one end of a socket pair, and a thread
// that collects the frames arriving at the other end. Frames reach a client through its subscription's own
// pump, so a test waits for the frame it expects instead of assuming one was written by a given moment.
// A sink made with Reading::Later reads nothing until start_reading(): a client that stopped reading. Its
// socket has no send timeout, so a write to it waits for as long as the sink does not read.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::net {

// A socket pair as a client connection: the writer the host holds at one end, and the client's end.
struct ClientEnds {
  ipc::ClientWriterPtr writer;
  platform::LocalStream peer;
};
inline ClientEnds client_ends() {
  auto pair = platform::local_stream_pair();
  EXPECT_TRUE(pair);
  auto [mine, theirs] = std::move(*pair);
  auto [recv, send] = std::move(mine).split();
  (void)recv;
  return {std::make_shared<ipc::ClientWriter>(std::move(send)), std::move(theirs)};
}

class FrameSink {
 public:
  enum class Reading { Now, Later };

  ipc::ClientWriterPtr writer;

  explicit FrameSink(Reading reading = Reading::Now) {
    auto [w, theirs] = client_ends();
    writer = std::move(w);
    peer_fd_ = theirs.native_handle();
    peer_.emplace(std::move(theirs));
    if (reading == Reading::Now) start_reading();
  }
  ~FrameSink() {
    ::shutdown(peer_fd_, SHUT_RDWR);  // the host may still hold the writer: end the reader and any pump's write
    if (reader_.joinable()) reader_.join();
  }
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  void start_reading() {
    reader_ = std::thread([this, peer = std::move(*peer_)]() mutable {
      for (;;) {
        auto env = ipc::read_frame(peer);
        if (!env) return;
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(*env));
      }
    });
    peer_.reset();
  }

  // Everything received so far.
  std::vector<ipc::Envelope> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  size_t count(std::string_view kind) {
    size_t n = 0;
    for (const auto& f : frames()) n += f.kind == kind;
    return n;
  }
  // Waits (30 s at most) for a frame that `last` accepts; returns the frames up to and including it and
  // forgets them, or everything received when none came.
  std::vector<ipc::Envelope> until(const std::function<bool(const ipc::Envelope&)>& last) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        auto found = std::find_if(frames_.begin(), frames_.end(), last);
        if (found != frames_.end() || std::chrono::steady_clock::now() >= deadline) {
          EXPECT_NE(found, frames_.end()) << "the awaited frame never arrived";
          auto end = found == frames_.end() ? found : found + 1;
          std::vector<ipc::Envelope> got(frames_.begin(), end);
          frames_.erase(frames_.begin(), end);
          return got;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The frames up to the first of this kind whose payload `key` is `value`.
  std::vector<ipc::Envelope> until(std::string_view kind, std::string_view key, uint64_t value) {
    return until([&](const ipc::Envelope& e) {
      return e.kind == kind && e.payload.contains(key) && e.payload.at(key) == value;
    });
  }

 private:
  std::mutex mu_;
  std::vector<ipc::Envelope> frames_;
  std::optional<platform::LocalStream> peer_;
  std::thread reader_;
  int peer_fd_ = -1;
};

}  // namespace kiv::net
