// A loopback UDP relay in front of a real port that answers late: it holds every datagram the dialer sends
// until release(), then forwards the first of them alone, and the rest in order once the target has answered
// it; the target's replies go back to the dialer. A dialer that gave up has sent its close by then: read in
// one batch with the flight, the close would end the target's connection before it wrote its answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kiv::testing_support {

class LateUdpRelay {
 public:
  explicit LateUdpRelay(uint16_t target_port) {
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target_port);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LateUdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LateUdpRelay(const LateUdpRelay&) = delete;
  LateUdpRelay& operator=(const LateUdpRelay&) = delete;

  // 0 when the socket could not be bound.
  uint16_t port() const { return port_; }
  void release() { released_ = true; }
  // Datagrams received from the dialer so far, and replies of the target passed back to it.
  size_t from_dialer() const { return from_dialer_.load(); }
  size_t answers() const { return answers_.load(); }
  size_t first_size() const { return first_size_.load(); }

 private:
  void send_to(const std::vector<uint8_t>& d, const sockaddr_in& to) {
    (void)::sendto(fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void run() {
    std::vector<std::vector<uint8_t>> held;
    sockaddr_in dialer{};
    bool known = false;
    bool flight_sent = false;
    bool forwarding = false;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (released_ && !flight_sent && !held.empty()) {
        send_to(held.front(), target_);
        held.erase(held.begin());
        flight_sent = true;
      }
      if (flight_sent && !forwarding && answers_ > 0) {
        for (const auto& d : held) send_to(d, target_);
        held.clear();
        forwarding = true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
      if (from.sin_port == target_.sin_port && from.sin_addr.s_addr == target_.sin_addr.s_addr) {
        if (!known) continue;
        send_to(d, dialer);
        ++answers_;
        continue;
      }
      dialer = from;
      known = true;
      if (from_dialer_++ == 0) first_size_ = d.size();
      if (forwarding) {
        send_to(d, target_);
      } else {
        held.push_back(std::move(d));
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<size_t> from_dialer_{0};
  std::atomic<size_t> answers_{0};
  std::atomic<size_t> first_size_{0};
  std::thread thread_;
};

}  // namespace kiv::testing_support
