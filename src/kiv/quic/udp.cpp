/*
 * Opens non-blocking UDP sockets and moves batches of datagrams through them in few system calls.
 * open_udp finds out whether the kernel accepts segmentation offload; that answer travels as the
 * caller's gso flag into send_datagrams, which packs the runs chosen by gso_run into single
 * messages and clears the flag on refusal. On the way in, receive_datagrams reports the segment
 * size at which a coalesced buffer has to be split.
 */
#include "kiv/quic/udp.hpp"

#include <linux/udp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#ifndef SOL_UDP
#define SOL_UDP IPPROTO_UDP
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kiv::quic::detail {
namespace {
constexpr int kSocketBuffer = 4 << 20;
}  // namespace

// Sizes 1200, 1200, 700, 1200 give a run of 3: the 700 is taken as the short last segment and ends
// it. With 1200 throughout, the byte limit stops the run at 54, since 55 * 1200 = 66000 exceeds
// 65507.
size_t gso_run(const size_t* sizes, size_t count) {
  if (count == 0) return 0;
  size_t seg = sizes[0];
  size_t run = 1;
  size_t bytes = seg;
  while (run < count && run < kMaxGsoSegments && sizes[run] <= seg && bytes + sizes[run] <= kMaxGsoBytes) {
    bytes += sizes[run];
    ++run;
    if (sizes[run - 1] < seg) break;  // only the last segment may be shorter
  }
  return run;
}

// Any family other than AF_INET is read as IPv6, so sa must point to one of the two.
SocketAddr to_socket_addr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return {asio::ip::address_v4(b), ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &in6->sin6_addr, 16);
  return {asio::ip::address_v6(b, in6->sin6_scope_id), ntohs(in6->sin6_port)};
}

std::expected<BoundSocket, std::string> open_udp(const SocketAddr& at) {
  BoundSocket out;
  int family = at.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  int one = 1;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // A datagram too large for the path is refused instead of fragmented, as QUIC requires.
    int pmtu = IPV6_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    int pmtu = IP_PMTUDISC_DO;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  int size = kSocketBuffer;
  // The FORCE option may exceed the system's buffer limit but needs privilege; without it the
  // plain option is used and the kernel caps the size.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
  // Only a probe. The size goes back to 0 at once, or it would apply to every message sent on the
  // socket; send_datagrams gives it per message instead.
  int seg = 1200;
  out.gso = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  if (out.gso) {
    seg = 0;
    ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) {
    // Saved first, as close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("bind {}: {} (os error {})", socket_addr_text(at), std::strerror(e), e));
  }
  // Asks the kernel for the address, because binding to port 0 leaves the choice of port to it.
  out.local_len = sizeof out.local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.local), &out.local_len);
  out.fd = fd;
  return out;
}

// WouldBlock and Failed can come after part of the batch has gone out, and the result does not say
// how much.
SendResult send_datagrams(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data,
                          const size_t* sizes, size_t count) {
  constexpr size_t kMaxMsgs = 64;
  mmsghdr msgs[kMaxMsgs];
  iovec iovs[kMaxMsgs];
  alignas(cmsghdr) uint8_t ctrl[kMaxMsgs][CMSG_SPACE(sizeof(uint16_t))];
  size_t i = 0;
  const uint8_t* p = data;
  while (i < count) {
    size_t nmsg = 0;
    const uint8_t* batch_start = p;
    while (i < count && nmsg < kMaxMsgs) {
      // One message: a run of equal-sized datagrams (the last may be shorter) under the GSO limits.
      size_t seg = sizes[i];
      size_t run = gso ? gso_run(sizes + i, count - i) : 1;
      size_t bytes = 0;
      for (size_t k = 0; k < run; ++k) bytes += sizes[i + k];
      std::memset(&msgs[nmsg], 0, sizeof msgs[nmsg]);
      iovs[nmsg].iov_base = const_cast<uint8_t*>(p);
      iovs[nmsg].iov_len = bytes;
      msgs[nmsg].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[nmsg].msg_hdr.msg_namelen = to_len;
      msgs[nmsg].msg_hdr.msg_iov = &iovs[nmsg];
      msgs[nmsg].msg_hdr.msg_iovlen = 1;
      if (run > 1) {
        msgs[nmsg].msg_hdr.msg_control = ctrl[nmsg];
        msgs[nmsg].msg_hdr.msg_controllen = sizeof ctrl[nmsg];
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs[nmsg].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t s16 = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
      }
      p += bytes;
      i += run;
      ++nmsg;
    }
    // sendmmsg may take only some of the messages, and reports an error only when the first one it
    // was given fails, so errno is about msgs[done].
    size_t done = 0;
    while (done < nmsg) {
      int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(nmsg - done), MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::WouldBlock;
      if (gso && (errno == EIO || errno == EINVAL) && msgs[done].msg_hdr.msg_controllen > 0) {
        // Segmentation offload refused (no checksum offload on the route): send the rest one by one.
        gso = false;
        // The messages before done are already sent, so the rest starts after their bytes. A
        // message holds whole datagrams, so walking sizes from data finds the index: if the first
        // message held 3 datagrams and the second is refused, idx ends at 3. With gso now false,
        // the nested call cannot come back here.
        size_t consumed = 0;
        for (size_t k = 0; k < done; ++k) consumed += iovs[k].iov_len;
        const uint8_t* rest = batch_start + consumed;
        size_t idx = 0;
        for (const uint8_t* q = data; q < rest; q += sizes[idx++]) {
        }
        return send_datagrams(fd, gso, to, to_len, rest, sizes + idx, count - idx);
      }
      return SendResult::Failed;  // e.g. unreachable: the datagram counts as lost
    }
  }
  return SendResult::Sent;
}

Received receive_datagrams(int fd, uint8_t* buf, size_t cap) {
  Received r;
  iovec iov{buf, cap};
  alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_name = &r.from;
  mh.msg_namelen = sizeof r.from;
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctrl;
  mh.msg_controllen = sizeof ctrl;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &mh, 0);
  } while (n < 0 && errno == EINTR);
  // Any error leaves len at -1, not only an empty queue.
  if (n < 0) return r;
  r.len = n;
  r.from_len = mh.msg_namelen;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      r.segment = static_cast<size_t>(seg);
    }
  }
  return r;
}

size_t loopback_payload_size() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rv = ::ioctl(fd, SIOCGIFMTU, &ifr);
  ::close(fd);
  // An MTU of 65536 gives 65488, cut to 65000; 1500 gives 1452.
  if (rv != 0 || ifr.ifr_mtu < 1400) return 0;
  // IPv6 (40) + UDP (8) headers, so one size serves both families.
  return std::min<size_t>(static_cast<size_t>(ifr.ifr_mtu) - 48, 65000);
}

}  // namespace kiv::quic::detail
