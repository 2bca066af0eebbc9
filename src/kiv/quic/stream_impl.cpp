/*
 * Splits a stream's arriving bytes between a waiting reader's buffer and the block queue.
 */
#include "kiv/quic/stream_impl.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {

void StreamImpl::rx_deliver(BlockPool& pool, const uint8_t* data, size_t n) {
  // Bytes already in `rx` are older, so copying past them would reorder the stream.
  if (rx_lent && rx.empty()) {
    size_t direct = std::min(n, rx_lent_cap - rx_lent_len);
    std::memcpy(rx_lent + rx_lent_len, data, direct);
    rx_lent_len += direct;
    data += direct;
    n -= direct;
  }
  if (n > 0) rx.append(pool, data, n);
}

}  // namespace kiv::quic::detail
