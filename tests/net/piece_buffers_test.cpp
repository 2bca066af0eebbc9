// The pool of written pieces' buffers: what comes back is handed out again with its room, up to a bound on
// the room kept in all, so that the windows of many streams at once are reused rather than faulted in anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kiv/net/piece_buffers.hpp"
#include "kiv/net/send_queue.hpp"

namespace kiv::net {
namespace {

constexpr size_t kPiece = 64 * 1024;

// How many of `count` given buffers of `size` bytes come back out of a fresh pool.
size_t kept_of(size_t count, size_t size) {
  PieceBuffers pool;
  for (size_t i = 0; i < count; ++i) pool.give(std::vector<uint8_t>(size, 1));
  size_t kept = 0;
  for (auto b = pool.take(); b.capacity() >= size && size > 0; b = pool.take()) ++kept;
  return kept;
}

TEST(PieceBuffers, KeepsTheWindowsOfSixteenStreamsAndNoMore) {
  const size_t sixteen_windows = 16 * kSendWindow / kPiece;
  struct Case {
    const char* what;
    size_t count, size, kept;
  } cases[] = {
      {"sixteen streams' full windows of pieces", sixteen_windows, kPiece, sixteen_windows},
      {"past the room kept in all", sixteen_windows + 40, kPiece, sixteen_windows},
      {"buffers too big to keep", 4, PieceBuffers::kKeptMax + 1, 0},
      {"buffers without room", 4, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_of(c.count, c.size), c.kept) << c.what;
}

// A buffer comes back as its piece left it, so refilling it to the same size initialises nothing; taking one
// out of a full pool makes room for the next that comes back.
TEST(PieceBuffers, ABufferComesBackWithItsSizeAndATakeMakesRoom) {
  PieceBuffers pool;
  const size_t full = PieceBuffers::kKeptBytes / kPiece;
  for (size_t i = 0; i < full; ++i) pool.give(std::vector<uint8_t>(kPiece, 7));
  auto b = pool.take();
  EXPECT_EQ(b.size(), kPiece);
  EXPECT_EQ(b.front(), 7);
  pool.give(std::vector<uint8_t>(kPiece));  // kept: the take made room
  pool.give(std::vector<uint8_t>(kPiece));  // not kept: full again
  size_t kept = 0;
  while (pool.take().capacity() > 0) ++kept;
  EXPECT_EQ(kept, full);
}

}  // namespace
}  // namespace kiv::net
