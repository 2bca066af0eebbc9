// Buffers for the pieces a host sends, handed back once a piece is written. A sender fills a fresh piece for
// every 64 KiB it sends; buffers that come back keep their memory, so a steady stream reuses a few pages
// instead of faulting fresh ones in for every piece. Holds at most kKept buffers, none bigger than kKeptMax.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kiv::net {

class PieceBuffers {
 public:
  static constexpr size_t kKept = 64;
  static constexpr size_t kKeptMax = 256 * 1024;

  // An empty buffer, with room from an earlier piece when one came back.
  std::vector<uint8_t> take();
  // A written piece's buffer, kept when there is room for it.
  void give(std::vector<uint8_t>&& buffer);

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> kept_;
};

}  // namespace kiv::net
