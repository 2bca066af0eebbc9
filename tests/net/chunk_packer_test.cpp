// Packing of a stream log's chunks into shared slabs: the bytes of every chunk read back as they came in, whatever
// mix of sizes and whichever chunks went first; a short stream and small chunks hold buffers of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "kiv/net/chunk_packer.hpp"

namespace kiv::net {
namespace {

std::vector<uint8_t> chunk_of(size_t size, uint32_t salt) {
  std::vector<uint8_t> v(size);
  uint32_t x = 0x9e3779b9u ^ salt;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

struct Kept {
  std::vector<uint8_t> expected;
  ChunkBytes bytes;
};

// Sizes that cross slab ends at odd places, with chunks too small and too big to pack among them.
TEST(ChunkPacker, EveryChunkReadsBackAsItCameWhileOlderOnesGo) {
  const std::vector<size_t> sizes = {65536, 1, 4095, 4096, 65535, 40000, 300000, 65536, 12345, 65536, 7};
  ChunkPacker packer;
  std::deque<Kept> kept;
  uint32_t salt = 0;
  for (int round = 0; round < 60; ++round)
    for (size_t size : sizes) {
      auto expected = chunk_of(size, ++salt);
      ChunkBytes bytes = salt % 2 ? packer.keep(std::span<const uint8_t>(expected))
                                  : packer.keep(std::vector<uint8_t>(expected));
      kept.push_back(Kept{std::move(expected), std::move(bytes)});
      // The log keeps a window: the oldest go, and every one still kept is intact.
      while (kept.size() > 50) kept.pop_front();
      for (const auto& k : kept)
        ASSERT_TRUE(std::equal(k.expected.begin(), k.expected.end(), k.bytes.bytes().begin(), k.bytes.bytes().end()))
            << "chunk of " << k.expected.size() << " bytes changed";
    }
}

TEST(ChunkPacker, OnlyBigChunksOfALongStreamShareASlab) {
  ChunkPacker packer;
  std::vector<ChunkBytes> early;
  const auto piece = chunk_of(65536, 1);
  for (size_t taken = 0; taken + piece.size() <= ChunkPacker::kPackAfter; taken += piece.size())
    early.push_back(packer.keep(std::span<const uint8_t>(piece)));
  for (const auto& c : early) EXPECT_EQ(c.owner.use_count(), 1) << "a short stream's chunk shares its storage";

  std::optional<ChunkBytes> first = packer.keep(std::span<const uint8_t>(piece));
  std::optional<ChunkBytes> second = packer.keep(std::span<const uint8_t>(piece));
  const ChunkBytes tiny = packer.keep(std::span<const uint8_t>(piece).first(100));
  const auto huge = chunk_of(ChunkPacker::kPackedMax + 1, 2);
  const ChunkBytes big = packer.keep(std::span<const uint8_t>(huge));
  EXPECT_EQ(first->owner, second->owner) << "big chunks of a long stream are not packed";
  EXPECT_NE(tiny.owner, first->owner);
  EXPECT_NE(big.owner, first->owner);
  EXPECT_EQ(big.bytes().size(), huge.size());

  // Once the stream has ended, the slab goes with the last chunk in it.
  const std::weak_ptr<const void> slab = first->owner;
  packer.close();
  first.reset();
  EXPECT_FALSE(slab.expired());
  second.reset();
  EXPECT_TRUE(slab.expired());
}

}  // namespace
}  // namespace kiv::net
