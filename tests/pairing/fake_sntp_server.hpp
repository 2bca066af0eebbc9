// A loopback SNTP server for the clock-offset probe's tests: it answers each request with a transmit time `skew`
// seconds from now, in a reply of `reply_len` bytes, and counts the requests it saw. A gated server holds every
// request until release().
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kiv/pairing/ntp.hpp"
#include "support/loopback_udp.hpp"

namespace kiv::pairing {

class FakeSntpServer {
 public:
  enum class Gate { Open, HeldUntilRelease };

  FakeSntpServer(int64_t skew, size_t reply_len, Gate gate = Gate::Open)
      : skew_(skew), reply_len_(reply_len), released_(gate == Gate::Open) {
    socket_.set_receive_timeout(std::chrono::milliseconds(50));
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSntpServer() {
    stop_ = true;
    release();
    thread_.join();
  }
  FakeSntpServer(const FakeSntpServer&) = delete;
  FakeSntpServer& operator=(const FakeSntpServer&) = delete;

  std::string address() const { return socket_.address(); }
  int requests() const { return requests_.load(); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    while (!stop_) {
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(socket_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++requests_;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
      }
      uint8_t reply[48] = {};
      uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(local_unix_secs()) + skew_) + kNtpEraOffset;
      reply[40] = static_cast<uint8_t>(t >> 24);
      reply[41] = static_cast<uint8_t>(t >> 16);
      reply[42] = static_cast<uint8_t>(t >> 8);
      reply[43] = static_cast<uint8_t>(t);
      ::sendto(socket_.fd(), reply, reply_len_, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  testing_support::LoopbackUdpSocket socket_;
  const int64_t skew_;
  const size_t reply_len_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_;
  std::thread thread_;
};

}  // namespace kiv::pairing
