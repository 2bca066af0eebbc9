// A client connection as the network host sees it: the ClientWriter of one end of a socket pair, and a thread
// that collects the frames arriving at the other end (logs write more frames than a socket buffer holds).
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/ipc/client_writer.hpp"
#include "kiv/ipc/codec.hpp"

namespace kiv::net {

class FrameSink {
 public:
  ipc::ClientWriterPtr writer;

  FrameSink() {
    auto pair = platform::local_stream_pair();
    EXPECT_TRUE(pair);
    auto [mine, theirs] = std::move(*pair);
    auto [recv, send] = std::move(mine).split();
    (void)recv;
    writer = std::make_shared<ipc::ClientWriter>(std::move(send));
    peer_fd_ = theirs.native_handle();
    reader_ = std::thread([this, peer = std::move(theirs)]() mutable {
      for (;;) {
        auto env = ipc::read_frame(peer);
        if (!env) return;
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(*env));
      }
    });
  }
  ~FrameSink() {
    ::shutdown(peer_fd_, SHUT_RDWR);  // the host may still hold the writer: end the reader from its side
    reader_.join();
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
  // The frames received since the last take: every frame written before the call, because a marker written
  // after them through the same writer arrives behind them.
  std::vector<ipc::Envelope> take() {
    EXPECT_TRUE(writer->write(ipc::envelope_new(kMarker, nullptr)).has_value());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        auto marker = std::find_if(frames_.begin(), frames_.end(), [](const auto& f) { return f.kind == kMarker; });
        if (marker != frames_.end() || std::chrono::steady_clock::now() >= deadline) {
          EXPECT_NE(marker, frames_.end()) << "the marker never arrived";
          std::vector<ipc::Envelope> got(frames_.begin(), marker);
          frames_.erase(frames_.begin(), marker == frames_.end() ? marker : marker + 1);
          return got;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  static constexpr std::string_view kMarker = "test-take-marker";
  std::mutex mu_;
  std::vector<ipc::Envelope> frames_;
  std::thread reader_;
  int peer_fd_ = -1;
};

}  // namespace kiv::net
