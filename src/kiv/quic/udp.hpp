// UDP sockets for the QUIC layer: CLOEXEC non-blocking sockets with large buffers, IPV6_V6ONLY, DF set, GRO
// on receive, and batched sends (sendmmsg, with UDP_SEGMENT offload where the kernel takes it).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "kiv/quic/datagram_sender.hpp"
#include "kiv/quic/quic.hpp"

namespace kiv::quic::detail {

// A bound socket descriptor and its actual local address.
struct BoundSocket {
  int fd = -1;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  bool gso = false;
};

std::expected<BoundSocket, std::string> open_udp(const SocketAddr& at);

// The address an IPv4 or IPv6 socket address names.
SocketAddr to_socket_addr(const sockaddr* sa);

enum class SendResult { Sent, WouldBlock, Failed };

// The kernel's bounds on one segmented send: its segment count (UDP_MAX_SEGMENTS) and the largest UDP
// payload of an IPv4 datagram, which the whole message must fit.
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65507;

// How many of the `count` datagrams with these sizes go out as the next segmented message: a run of equal
// sizes (the last may be shorter) within the kernel's bounds; at least 1 when count > 0.
size_t gso_run(const size_t* sizes, size_t count);

// Sends `count` datagrams laid out back to back in `data` with the given sizes, as few syscalls as the
// kernel allows. `gso` is cleared when the kernel refuses segmentation offload.
SendResult send_datagrams(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                          const size_t* sizes, size_t count);

// The socket's own send: send_datagrams, full only when the socket would block.
class SocketSender final : public DatagramSender {
 public:
  bool send(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
            size_t count) override {
    return send_datagrams(fd, gso, to, to_len, data, sizes, count) != SendResult::WouldBlock;
  }
};

// One receive: fills `buf`, returns the byte count and the GRO segment size (0 for a single datagram),
// -1 when nothing is waiting.
struct Received {
  ssize_t len = -1;
  size_t segment = 0;
  sockaddr_storage from{};
  socklen_t from_len = 0;
};
Received receive_datagrams(int fd, uint8_t* buf, size_t cap);

// The usable payload of a datagram on the loopback interface (its MTU less IP and UDP headers), 0 if unknown.
size_t loopback_payload_size();

}  // namespace kiv::quic::detail
