// Buffers for the pieces a host sends, handed back once a piece is written. A sender fills a fresh piece for
// every 64 KiB it sends; buffers that come back keep their memory, so a steady stream reuses a few pages
// instead of faulting fresh ones in for every piece. A buffer keeps the size of its last piece as well, so
// that refilling it to about that size (resize, then overwrite) initialises nothing. Holds buffers of at
// most kKeptMax each up to kKeptBytes of room in all: about the send windows of 16 streams, so that many
// streams at once still reuse their buffers. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kiv::net {

class PieceBuffers {
 public:
  static constexpr size_t kKeptMax = 256 * 1024;
  static constexpr size_t kKeptBytes = 16 * 1024 * 1024;

  // A buffer with room from an earlier piece when one came back (empty otherwise); what it holds is left
  // from that piece, to be overwritten.
  std::vector<uint8_t> take();
  // A written piece's buffer, kept when there is room for it.
  void give(std::vector<uint8_t>&& buffer);

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> kept_;
  size_t kept_bytes_ = 0;  // capacity of all kept buffers
};

}  // namespace kiv::net
