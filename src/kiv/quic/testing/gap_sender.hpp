// Gaps that stay, made on the sending side: a connection's outgoing datagrams go through a GapSender, which
// drops those carrying the first byte of each of its streams, passes those of the bytes beyond it (sent in the
// first flight, before the sender can learn of the loss), and then drops every later datagram of the
// connection (the first bytes' retransmissions too) until told to pass again, e.g. for a close. The peer
// holds the bytes beyond each gap for as long as the connection lives. One connection per endpoint (the
// sender is the endpoint's); it also keeps the endpoint's socket, for datagrams of the caller's own from the
// same address and port.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kiv/quic/datagram_sender.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::quic::testing {

class GapSender : public DatagramSender {
 public:
  // Every datagram goes, as without a GapSender.
  void pass() { stage_ = Pass; }
  int socket() const { return fd_.load(); }

  bool send(int fd, bool& gso, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
            size_t count) override;

  // Opens `streams` streams on `conn` (whose endpoint sends through `sender`) and sends `beyond` bytes on each
  // after a first byte that never arrives; the streams, left unfinished. Without `gaps` every byte goes: the
  // same connection without them.
  static runtime::Task<Result<std::vector<Stream>>> open_with_gaps(Connection conn, std::shared_ptr<GapSender> sender,
                                                                   size_t streams, size_t beyond, bool gaps = true);

 private:
  enum Stage { Pass, Drop, Beyond, Dark };
  std::atomic<int> stage_{Pass};
  std::atomic<size_t> beyond_left_{0};  // what Beyond passes before Dark
  std::atomic<size_t> dropped_{0};
  std::atomic<int> fd_{-1};
};

}  // namespace kiv::quic::testing
