// The internal state of one stream: the bytes received and not yet read, the bytes written and not yet
// acknowledged, and how far each half has got. Its connection owns it while ngtcp2 knows the stream, the
// application's handle while it holds one. Strand only (the endpoint's); no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kiv/quic/blocks.hpp"
#include "kiv/quic/event.hpp"
#include "kiv/quic/open_stream_bound.hpp"

namespace kiv::quic::detail {

inline constexpr uint64_t kTxHighWater = 4 << 20;     // unacknowledged bytes per stream before write waits
// The streams holding unacknowledged bytes share that much between them, each at least kTxMinShare: many
// streams holding a stream's worth each leave every copy and encryption on memory long out of the cache.
// A share, not a common bound, so that a stream whose reader stalls holds back no other.
inline constexpr uint64_t kTxMinShare = 256 << 10;

struct StreamImpl {
  explicit StreamImpl(const runtime::Executor& ex) : ev(ex) {}
  int64_t id = -1;
  Event ev;
  // Receiving: in-order bytes not yet read by the application. While a reader waits on an empty buffer it
  // lends its own: arriving bytes are copied there directly, up to rx_lent_cap.
  RxBuffer rx;
  uint8_t* rx_lent = nullptr;
  size_t rx_lent_cap = 0;
  size_t rx_lent_len = 0;
  bool rx_fin = false;
  bool rx_reset = false;
  uint64_t rx_reset_code = 0;
  // Sending: blocks from tx_base; bytes [tx_acked, tx_end) are kept until acknowledged.
  BlockQueue tx_blocks;
  uint64_t tx_base = 0;
  uint64_t tx_acked = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  bool tx_stopped = false;
  uint64_t tx_stop_code = 0;
  bool blocked = false;        // out of stream flow-control credit
  bool queued = false;         // in the connection's send queue
  bool closed = false;         // ngtcp2 is done with it
  bool released = false;       // the application dropped every handle
  // Its place in the endpoint's bound on open streams (open_stream_bound.hpp): it counts as open until the
  // peer's direction has ended and the application read that end or let the stream go; a refused one never
  // counts again. Only the bound changes it.
  StreamHold hold;

  bool has_pending() const { return !tx_reset && !tx_stopped && (tx_sent < tx_end || (fin_requested && !fin_sent)); }
  // Received bytes: into the lent reader buffer while it has room, the rest into `rx`.
  void rx_deliver(BlockPool& pool, const uint8_t* data, size_t n);
};

}  // namespace kiv::quic::detail
