// A loopback UDP relay that plays a NAT between a dialer and a target: the dialer talks to port(), and the
// relay forwards its datagrams to the target from a source port of its own. rebind() moves that mapping to a
// fresh source port, as a NAT does when its binding times out, as often as it is called; the port before is
// dead from then on (what the target sends there is dropped and counted, until the next rebind closes it);
// move_back() returns to that port, the one before becoming the dead one (a peer whose path goes back to where
// it was, as an attacker replaying from there can make it look). spoof() makes the next datagrams of the dialer
// reach the target first from
// a decoy port that never answers (whatever comes to it is dropped): either a copy racing ahead of the genuine
// datagram, or a forgery that keeps only its header's first bytes (so the target routes it to the connection).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::testing_support {

class RebindingUdpRelay {
 public:
  enum class Spoof { RacingCopy, Forgery };

  explicit RebindingUdpRelay(uint16_t target_port) {
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target_port);
    for (size_t i : {kFront, kLive, kDecoy}) fds_[i] = open_socket(ports_[i]);
    first_port_ = ports_[kLive];
    live_port_ = ports_[kLive];
    thread_ = std::thread([this] { run(); });
  }
  ~RebindingUdpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  RebindingUdpRelay(const RebindingUdpRelay&) = delete;
  RebindingUdpRelay& operator=(const RebindingUdpRelay&) = delete;

  // 0 when a socket could not be bound.
  uint16_t port() const { return ok() ? ports_[kFront] : 0; }
  // The source port the target sees now, the one it saw before rebind(), and the decoy's.
  uint16_t source_port() const { return live_port_.load(); }
  uint16_t first_source_port() const { return first_port_; }
  uint16_t decoy_port() const { return ports_[kDecoy]; }

  // Returns once the relay forwards from the fresh port; false when none could be bound in time.
  bool rebind() {
    std::unique_lock lock(mu_);
    const uint64_t want = ++rebinds_wanted_;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return rebinds_done_ >= want; }) && live_port_ != 0;
  }
  size_t rebinds() const { return rebinds_done_; }
  // Returns once the relay forwards from the port before the current one again; false when there is none.
  bool move_back() {
    std::unique_lock lock(mu_);
    if (fds_[kDead] < 0) return false;
    back_wanted_ = true;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !back_wanted_; });
  }
  void spoof(Spoof kind, size_t datagrams) {
    spoof_kind_ = kind;
    spoof_left_ = datagrams;
  }

  // Datagrams of the dialer forwarded so far; the target's that reached the dead port and the decoy.
  size_t forwarded() const { return forwarded_.load(); }
  size_t to_dead_port() const { return to_dead_.load(); }
  size_t to_decoy() const { return to_decoy_.load(); }
  size_t spoof_left() const { return spoof_left_.load(); }

 private:
  // The dialer's side, the source port the target sees now, the one before it, the decoy's.
  static constexpr size_t kFront = 0, kLive = 1, kDead = 2, kDecoy = 3, kSockets = 4;
  // A short header's first byte and the destination id the endpoints use (cid.hpp's length).
  static constexpr size_t kKeptHeader = 1 + 16;

  bool ok() const { return ports_[kFront] != 0 && first_port_ != 0 && ports_[kDecoy] != 0; }

  static int open_socket(uint16_t& port) {
    port = 0;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Room for a window of 64 KiB loopback datagrams: the relay is no bottleneck of the transfer.
    int room = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
  }

  // Relay thread: the rebinds asked for since the last round, each to a fresh port.
  void take_rebinds() {
    std::lock_guard lock(mu_);
    while (rebinds_done_ < rebinds_wanted_) {
      if (fds_[kDead] >= 0) ::close(fds_[kDead]);
      fds_[kDead] = fds_[kLive];
      ports_[kDead] = ports_[kLive];
      fds_[kLive] = open_socket(ports_[kLive]);
      live_port_ = ports_[kLive];
      ++rebinds_done_;
    }
    if (back_wanted_) {
      std::swap(fds_[kDead], fds_[kLive]);
      std::swap(ports_[kDead], ports_[kLive]);
      live_port_ = ports_[kLive];
      back_wanted_ = false;
    }
    cv_.notify_all();
  }

  void send_from(size_t i, const uint8_t* d, size_t n, const sockaddr_in& to) {
    (void)::sendto(fds_[i], d, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  void from_dialer(std::vector<uint8_t>& d, size_t n) {
    if (spoof_left_ > 0) {
      --spoof_left_;
      if (spoof_kind_ == Spoof::RacingCopy) {
        send_from(kDecoy, d.data(), n, target_);
      } else {
        std::vector<uint8_t> forged(d.begin(), d.begin() + n);
        uint32_t x = static_cast<uint32_t>(n) * 2654435761u + 1;
        for (size_t i = kKeptHeader; i < forged.size(); ++i) {
          x ^= x << 13;
          x ^= x >> 17;
          x ^= x << 5;
          forged[i] = static_cast<uint8_t>(x);
        }
        send_from(kDecoy, forged.data(), forged.size(), target_);
      }
    }
    send_from(kLive, d.data(), n, target_);
    ++forwarded_;
  }

  void run() {
    sockaddr_in dialer{};
    bool known = false;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      take_rebinds();
      std::array<pollfd, kSockets> p{};
      for (size_t i = 0; i < kSockets; ++i) p[i] = {fds_[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 10) <= 0) continue;
      for (size_t i = 0; i < kSockets; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds_[i], buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (i == kFront) {
          dialer = from;
          known = true;
          from_dialer(buf, static_cast<size_t>(n));
        } else if (i == kLive) {
          if (known) send_from(kFront, buf.data(), static_cast<size_t>(n), dialer);
        } else if (i == kDecoy) {
          ++to_decoy_;
        } else {
          ++to_dead_;
        }
      }
    }
  }

  std::array<int, kSockets> fds_{-1, -1, -1, -1};
  std::array<uint16_t, kSockets> ports_{};
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  uint16_t first_port_ = 0;
  std::atomic<uint16_t> live_port_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t rebinds_wanted_ = 0;  // guarded by mu_
  bool back_wanted_ = false;     // guarded by mu_
  std::atomic<uint64_t> rebinds_done_{0};
  std::atomic<Spoof> spoof_kind_{Spoof::RacingCopy};
  std::atomic<size_t> spoof_left_{0};
  std::atomic<size_t> forwarded_{0};
  std::atomic<size_t> to_dead_{0};
  std::atomic<size_t> to_decoy_{0};
  std::thread thread_;
};

}  // namespace kiv::testing_support
