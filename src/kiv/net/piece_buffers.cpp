/*
 * Spent buffers form a stack under one lock, and kept_bytes_ rises and falls by their capacity.
 */
#include "kiv/net/piece_buffers.hpp"

namespace kiv::net {

std::vector<uint8_t> PieceBuffers::take() {
  std::lock_guard lock(mu_);
  if (kept_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(kept_.back());
  kept_.pop_back();
  kept_bytes_ -= buffer.capacity();
  return buffer;
}

void PieceBuffers::give(std::vector<uint8_t>&& buffer) {
  const size_t room = buffer.capacity();
  if (room == 0 || room > kKeptMax) return;
  std::lock_guard lock(mu_);
  // Returning before the move leaves the memory with the caller's vector; 64 buffers of 256 KiB
  // fill the total.
  if (kept_bytes_ + room > kKeptBytes) return;
  kept_bytes_ += room;
  kept_.push_back(std::move(buffer));
}

}  // namespace kiv::net
