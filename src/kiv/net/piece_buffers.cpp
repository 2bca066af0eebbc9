#include "kiv/net/piece_buffers.hpp"

namespace kiv::net {

std::vector<uint8_t> PieceBuffers::take() {
  std::lock_guard lock(mu_);
  if (kept_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void PieceBuffers::give(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > kKeptMax) return;
  buffer.clear();
  std::lock_guard lock(mu_);
  if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
}

}  // namespace kiv::net
