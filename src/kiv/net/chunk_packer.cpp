#include "kiv/net/chunk_packer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kiv::net {

namespace {

// Chunks start on cache lines, so neither the copy in nor the reads out straddle one needlessly.
constexpr size_t kPackAlign = 64;

// Chunks up to this size get one allocation holding the bytes and their count, in steps of kSizedStep.
constexpr size_t kSizedStep = 16;
constexpr size_t kSizedMax = 1024;

// What the heap takes for a request of `n` bytes: its header, rounded to 16, at least 32.
constexpr size_t heap_cost(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }
// The count of a shared_ptr made with its object (make_shared).
constexpr size_t kSharedCount = 16;

template <size_t N>
ChunkBytes sized_copy(std::span<const uint8_t> chunk) {
  auto owner = std::make_shared_for_overwrite<std::array<uint8_t, N>>();
  std::memcpy(owner->data(), chunk.data(), chunk.size());
  const std::span<const uint8_t> bytes(owner->data(), chunk.size());
  return ChunkBytes(std::move(owner), bytes);
}

template <size_t... K>
constexpr auto sized_copies(std::index_sequence<K...>) {
  return std::array<ChunkBytes (*)(std::span<const uint8_t>), sizeof...(K)>{&sized_copy<(K + 1) * kSizedStep>...};
}
constexpr auto kSizedCopies = sized_copies(std::make_index_sequence<kSizedMax / kSizedStep>());

}  // namespace

ChunkBytes ChunkBytes::copied_in(std::span<const uint8_t> bytes) {
  ChunkBytes c;
  std::memcpy(c.held_.near, bytes.data(), bytes.size());
  c.size_ = static_cast<uint32_t>(bytes.size());
  return c;
}

ChunkBytes ChunkPacker::own_buffer(std::span<const uint8_t> chunk) {
  if (chunk.size() <= ChunkBytes::kInlineMax) return ChunkBytes::copied_in(chunk);
  if (chunk.size() <= kSizedMax) {
    const size_t step = (chunk.size() + kSizedStep - 1) / kSizedStep;
    ChunkBytes c = kSizedCopies[step - 1](chunk);
    c.cost_ = static_cast<uint32_t>(kChunkRecordCost + heap_cost(kSharedCount + step * kSizedStep));
    return c;
  }
  return own_buffer(std::vector<uint8_t>(chunk.begin(), chunk.end()));
}

ChunkBytes ChunkPacker::own_buffer(std::vector<uint8_t>&& chunk) {
  if (chunk.size() <= kSizedMax) return own_buffer(std::span<const uint8_t>(chunk));
  const size_t held = heap_cost(chunk.capacity()) + heap_cost(kSharedCount + sizeof(chunk));
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(chunk));
  const std::span<const uint8_t> bytes(*owner);
  ChunkBytes c(std::move(owner), bytes);
  c.cost_ = static_cast<uint32_t>(kChunkRecordCost + held);
  return c;
}

bool ChunkPacker::packs(size_t size) {
  taken_ += size;
  return size >= kPackedMin && size <= kPackedMax && taken_ > kPackAfter;
}

std::shared_ptr<platform::HugeSlab> ChunkPacker::take_slab() {
  if (!budget_) return platform::HugeSlab::map();
  if (!budget_->slab_room()) return nullptr;
  std::unique_ptr<platform::HugeSlab> slab = platform::HugeSlab::map();
  if (!slab) return nullptr;
  budget_->slab_mapped(slab->mapped());
  // Whoever drops the last chunk of it, a log or a subscriber's pump, gives its mapping back to the count.
  return std::shared_ptr<platform::HugeSlab>(slab.release(), [budget = budget_](platform::HugeSlab* s) {
    budget->slab_unmapped(s->mapped());
    delete s;
  });
}

ChunkBytes ChunkPacker::pack(std::span<const uint8_t> chunk) {
  if (!slab_ || used_ + chunk.size() > platform::HugeSlab::kSize) {
    slab_.reset();
    std::shared_ptr<platform::HugeSlab> fresh = take_slab();
    if (!fresh) return own_buffer(chunk);
    slab_ = std::move(fresh);
    used_ = 0;
  }
  uint8_t* at = slab_->data() + used_;
  std::memcpy(at, chunk.data(), chunk.size());
  used_ = (used_ + chunk.size() + kPackAlign - 1) & ~(kPackAlign - 1);
  // What the slab maps beyond its chunks, their alignment too, is counted as the slabs' slack.
  ChunkBytes c(slab_, std::span<const uint8_t>(at, chunk.size()), slab_.get());
  c.cost_ = static_cast<uint32_t>(kChunkRecordCost + chunk.size());
  return c;
}

void ChunkPacker::close() {
  if (!slab_) return;
  const size_t released = slab_->release_from(used_);
  if (budget_) budget_->slab_unmapped(released);
  slab_.reset();
}

void ChunkPacker::let_go_unused() {
  // Only under the log's lock are chunks copied, so no one can take the slab up again meanwhile.
  if (slab_ && slab_.use_count() == 1) slab_.reset();
}

ChunkBytes ChunkPacker::keep(std::span<const uint8_t> chunk) {
  if (packs(chunk.size())) return pack(chunk);
  return own_buffer(chunk);
}

ChunkBytes ChunkPacker::keep(std::vector<uint8_t>&& chunk) {
  if (packs(chunk.size())) return pack(chunk);
  return own_buffer(std::move(chunk));
}

}  // namespace kiv::net
