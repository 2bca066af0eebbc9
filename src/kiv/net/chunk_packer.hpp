// Where a stream log keeps the bytes of its chunks. A stream that has brought kPackAfter bytes packs its big
// chunks one after the other into 2 MiB slabs (platform/huge_slab.hpp), so that keeping a long transfer costs a
// page fault per 2 MiB rather than per 4 KiB; a slab goes with the last chunk in it. A short stream, and any
// small chunk, gets a buffer of its own, so no slab is held for a few bytes: up to 16 bytes in the chunk's
// record itself and up to 1 KiB in one allocation with its count, so a stream of tiny reads costs about a
// record a read. The log's chunks go oldest first, so a log holds at most two slabs it does not fill, the one
// it is filling and its oldest; when the stream ends, the unwritten end of the one it was filling goes back to
// the system. Under a host's budget a slab is taken only while the budget has room for it
// (stream_budget.hpp), and every slab's mapping is counted there until the slab goes.
// Not thread-safe: the log's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kiv/net/stream_budget.hpp"
#include "kiv/platform/huge_slab.hpp"

namespace kiv::net {

// What keeping a chunk costs beside its bytes: its record in the log's deque, with that deque's share of
// blocks and map (stream_log.hpp).
inline constexpr size_t kChunkRecordCost = 64;

// The bytes of a kept chunk and what keeps them alive: up to kInlineMax bytes are kept in the chunk itself,
// more in a buffer of their own or in the slab they were packed in (then named by slab() too).
struct ChunkBytes {
  static constexpr size_t kInlineMax = 16;

  ChunkBytes() = default;
  ChunkBytes(std::shared_ptr<const void> o, std::span<const uint8_t> bytes, const platform::HugeSlab* slab = nullptr)
      : owner(std::move(o)), size_(static_cast<uint32_t>(bytes.size())) {
    held_.far = Far{bytes.data(), slab};
  }
  // Bytes small enough to keep in the chunk itself.
  static ChunkBytes copied_in(std::span<const uint8_t> bytes);

  std::span<const uint8_t> bytes() const {
    return owner ? std::span<const uint8_t>(held_.far.data, size_) : std::span<const uint8_t>(held_.near, size_);
  }
  const platform::HugeSlab* slab() const { return owner ? held_.far.slab : nullptr; }
  // What the chunk costs kept: its bytes, the memory they take beyond them, and its record.
  size_t cost() const { return cost_; }

  std::shared_ptr<const void> owner;  // none for bytes kept in the chunk

 private:
  friend class ChunkPacker;
  struct Far {
    const uint8_t* data;
    const platform::HugeSlab* slab;
  };
  union Held {
    Far far;
    uint8_t near[kInlineMax];
  };
  Held held_{};
  uint32_t size_ = 0;
  uint32_t cost_ = kChunkRecordCost;
};

class ChunkPacker {
 public:
  // Only chunks of these sizes are packed: smaller ones would not pay for a slab, bigger ones would waste
  // much of its end.
  static constexpr size_t kPackedMin = 4096;
  static constexpr size_t kPackedMax = platform::HugeSlab::kSize / 16;
  static constexpr uint64_t kPackAfter = 512 * 1024;

  // Slabs are taken within `budget`'s room and counted there; without one, whenever a chunk is packed.
  explicit ChunkPacker(std::shared_ptr<StreamLogBudget> budget = nullptr) : budget_(std::move(budget)) {}

  ChunkBytes keep(std::span<const uint8_t> chunk);
  // A buffer the caller already has: packed by copy once the stream packs, else kept as it is.
  ChunkBytes keep(std::vector<uint8_t>&& chunk);
  // No more chunks come (the stream ended): the slab being filled is let go of once its chunks are.
  void close();
  // When none of the chunks packed in the slab being filled is kept any more, nor read, the slab goes: a log
  // whose chunks all went holds no slab for chunks that may never come.
  void let_go_unused();

 private:
  static ChunkBytes own_buffer(std::span<const uint8_t> chunk);
  static ChunkBytes own_buffer(std::vector<uint8_t>&& chunk);
  bool packs(size_t size);
  ChunkBytes pack(std::span<const uint8_t> chunk);
  std::shared_ptr<platform::HugeSlab> take_slab();

  const std::shared_ptr<StreamLogBudget> budget_;
  std::shared_ptr<platform::HugeSlab> slab_;
  size_t used_ = 0;     // of slab_
  uint64_t taken_ = 0;  // bytes the stream has brought
};

}  // namespace kiv::net
