#include "kiv/net/chunk_packer.hpp"

#include <cstring>

namespace kiv::net {

namespace {

// Chunks start on cache lines, so neither the copy in nor the reads out straddle one needlessly.
constexpr size_t kPackAlign = 64;

ChunkBytes own_buffer(std::vector<uint8_t>&& chunk) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(chunk));
  const std::span<const uint8_t> bytes(*owner);
  return ChunkBytes{std::move(owner), bytes};
}

}  // namespace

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
    if (!fresh) return own_buffer(std::vector<uint8_t>(chunk.begin(), chunk.end()));
    slab_ = std::move(fresh);
    used_ = 0;
  }
  uint8_t* at = slab_->data() + used_;
  std::memcpy(at, chunk.data(), chunk.size());
  used_ = (used_ + chunk.size() + kPackAlign - 1) & ~(kPackAlign - 1);
  return ChunkBytes{slab_, std::span<const uint8_t>(at, chunk.size()), slab_.get()};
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
  return own_buffer(std::vector<uint8_t>(chunk.begin(), chunk.end()));
}

ChunkBytes ChunkPacker::keep(std::vector<uint8_t>&& chunk) {
  if (packs(chunk.size())) return pack(chunk);
  return own_buffer(std::move(chunk));
}

}  // namespace kiv::net
