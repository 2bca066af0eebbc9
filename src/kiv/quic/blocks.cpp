/*
 * Moves bytes through a queue of pooled blocks: append fills the last block, take drains the
 * first, and head_ + size_ marks the write position counted from the start of the front block.
 */
#include "kiv/quic/blocks.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::quic::detail {

void RxBuffer::append(BlockPool& pool, const uint8_t* data, size_t n) {
  while (n > 0) {
    // True when the last block is full or there is none: head_ 10 and size_ 65526 end exactly at
    // 65536, one block.
    if (head_ + size_ == blocks_.size() * kBlock) blocks_.push_back(pool.get());
    size_t tail = (head_ + size_) % kBlock;
    size_t part = std::min(n, kBlock - tail);
    std::memcpy(blocks_.back()->bytes.data() + tail, data, part);
    data += part;
    n -= part;
    size_ += part;
  }
}

size_t RxBuffer::take(BlockPool& pool, uint8_t* out, size_t n) {
  n = std::min(n, size_);
  size_t done = 0;
  while (done < n) {
    size_t part = std::min(n - done, kBlock - head_);
    std::memcpy(out + done, blocks_.front()->bytes.data() + head_, part);
    done += part;
    head_ += part;
    size_ -= part;
    if (head_ == kBlock || size_ == 0) {
      // The front block is drained: a later append starts a fresh one at offset 0.
      pool.put(std::move(blocks_.front()));
      blocks_.pop_front();
      head_ = 0;
    }
  }
  return n;
}

void RxBuffer::clear(BlockPool& pool) {
  blocks_.clear(pool);
  head_ = 0;
  size_ = 0;
}

}  // namespace kiv::quic::detail
