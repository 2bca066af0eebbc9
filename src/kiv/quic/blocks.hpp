// Stream bytes held in fixed blocks from one pool per endpoint (used on its strand only). A block is
// allocated without zero-fill and goes back to the pool when drained, so a fresh stream reuses warm memory
// instead of growing (zero-filling and copying) a buffer up to its flow-control window.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kiv::quic::detail {

inline constexpr size_t kBlock = 65536;

struct Block {
  std::array<uint8_t, kBlock> bytes;
};

class BlockPool {
 public:
  std::unique_ptr<Block> get() {
    if (free_.empty()) return std::make_unique_for_overwrite<Block>();  // written before it is read
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::unique_ptr<Block> b) {
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }
  size_t idle() const { return free_.size(); }

 private:
  static constexpr size_t kMaxFree = 256;
  std::vector<std::unique_ptr<Block>> free_;
};

// A stream's blocks in stream order. A vector, not a deque: a deque takes most of a KiB before its first
// block, on every stream an endpoint holds, and an idle stream holds no block. A stream holds at most its
// window's worth, so taking the front off by moving the rest down is cheap beside the bytes of a block; once
// empty, a queue that grew gives its room back.
class BlockQueue {
 public:
  bool empty() const { return blocks_.empty(); }
  size_t size() const { return blocks_.size(); }
  std::unique_ptr<Block>& operator[](size_t i) { return blocks_[i]; }
  const std::unique_ptr<Block>& operator[](size_t i) const { return blocks_[i]; }
  std::unique_ptr<Block>& front() { return blocks_.front(); }
  std::unique_ptr<Block>& back() { return blocks_.back(); }
  void push_back(std::unique_ptr<Block> b) { blocks_.push_back(std::move(b)); }
  void pop_front() {
    blocks_.erase(blocks_.begin());
    if (blocks_.empty() && blocks_.capacity() > kKeptRoom) std::vector<std::unique_ptr<Block>>().swap(blocks_);
  }
  // Every block back to `pool`.
  void clear(BlockPool& pool) {
    for (auto& b : blocks_) pool.put(std::move(b));
    blocks_.clear();
    if (blocks_.capacity() > kKeptRoom) std::vector<std::unique_ptr<Block>>().swap(blocks_);
  }

 private:
  static constexpr size_t kKeptRoom = 4;
  std::vector<std::unique_ptr<Block>> blocks_;
};

// A FIFO of bytes: append at the back, take from the front, in blocks borrowed from a pool.
class RxBuffer {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(BlockPool& pool, const uint8_t* data, size_t n);
  size_t take(BlockPool& pool, uint8_t* out, size_t n);
  // Drops every byte; the blocks go back to the pool.
  void clear(BlockPool& pool);

 private:
  BlockQueue blocks_;
  size_t head_ = 0;  // first unread byte in the front block
  size_t size_ = 0;
};

}  // namespace kiv::quic::detail
