/*
 * Sends each datagram of a batch alone through the UDP sender after rolling for loss, then
 * reordering, then duplication.
 */
#include "kiv/quic/testing/impair.hpp"

#include <cstring>

#include "kiv/quic/udp.hpp"

namespace kiv::quic::testing {

using detail::send_datagrams;

void Impairer::put(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* p, size_t n) {
  (void)send_datagrams(fd, gso, to, to_len, p, &n, 1);
}

bool Impairer::send(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
                    size_t count) {
  // p moves on in the loop header, so a skipped datagram's bytes are stepped over too.
  const uint8_t* p = data;
  for (size_t i = 0; i < count; p += sizes[i], ++i) {
    size_t n = sizes[i];
    if (chance(cfg_.drop)) continue;
    // Just one datagram is held at a time. It waits, across calls if need be, until a later one is
    // sent.
    if (!held_ && chance(cfg_.reorder)) {
      Held h;
      h.bytes.assign(p, p + n);
      std::memcpy(&h.to, to, to_len);
      h.to_len = to_len;
      held_ = std::move(h);
      continue;
    }
    put(fd, gso, to, to_len, p, n);
    if (chance(cfg_.duplicate)) put(fd, gso, to, to_len, p, n);
    if (held_) {
      Held h = std::move(*held_);
      held_.reset();
      put(fd, gso, reinterpret_cast<const sockaddr*>(&h.to), h.to_len, h.bytes.data(), h.bytes.size());
    }
  }
  return true;
}

}  // namespace kiv::quic::testing
