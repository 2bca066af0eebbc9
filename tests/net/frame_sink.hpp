// A client connection as the network host sees it: the ClientWriter of one end of a socket pair, and a thread
// that collects the frames arriving at the other end (logs write more frames than a socket buffer holds).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <mutex>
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
  // The frames received since the last take, once nothing new came for 100 ms.
  std::vector<ipc::Envelope> take() {
    size_t seen = SIZE_MAX;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (frames_.size() == seen) return std::exchange(frames_, {});
        seen = frames_.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::mutex mu_;
  std::vector<ipc::Envelope> frames_;
  std::thread reader_;
  int peer_fd_ = -1;
};

}  // namespace kiv::net
