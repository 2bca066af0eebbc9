// Where an endpoint's outgoing datagrams go: its socket's own send (udp.hpp), or a path the tests impair
// (kiv/quic/testing/impair.hpp). Called on the endpoint's strand only.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace kiv::quic {

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends `count` datagrams laid out back to back in `data` (sizes in `sizes`) to `to` through `fd`, as the
  // endpoint's own send would (`gso`: whether the socket still takes segmented sends). False only when the
  // socket is full, so the endpoint waits for it to drain.
  virtual bool send(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
                    size_t count) = 0;
};

}  // namespace kiv::quic
