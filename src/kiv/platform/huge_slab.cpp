#include "kiv/platform/huge_slab.hpp"

#include <sys/mman.h>

#include <mutex>
#include <vector>

namespace kiv::platform {

namespace {

// Slabs let go of, kept mapped for the next map(): a fresh one costs the kernel zeroing 2 MiB.
constexpr size_t kKeptFree = 8;

struct FreeSlabs {
  std::mutex mu;
  std::vector<uint8_t*> bases;
};

FreeSlabs& free_slabs() {
  static FreeSlabs* slabs = new FreeSlabs;  // never destroyed: slabs may go after static destructors ran
  return *slabs;
}

}  // namespace

std::unique_ptr<HugeSlab> HugeSlab::map() {
  {
    auto& slabs = free_slabs();
    std::lock_guard lock(slabs.mu);
    if (!slabs.bases.empty()) {
      uint8_t* base = slabs.bases.back();
      slabs.bases.pop_back();
      return std::unique_ptr<HugeSlab>(new HugeSlab(base));
    }
  }
  // Twice the size, then the unaligned ends unmapped: a huge page needs a 2 MiB-aligned 2 MiB range.
  const size_t span = 2 * kSize;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<uint8_t*>(raw);
  const auto addr = reinterpret_cast<uintptr_t>(start);
  auto* base = reinterpret_cast<uint8_t*>((addr + kSize - 1) & ~(uintptr_t{kSize} - 1));
  if (base > start) ::munmap(start, static_cast<size_t>(base - start));
  if (uint8_t* end = base + kSize; end < start + span) ::munmap(end, static_cast<size_t>(start + span - end));
  // Only a hint: without transparent huge pages the range stays an ordinary one.
  (void)::madvise(base, kSize, MADV_HUGEPAGE);
  return std::unique_ptr<HugeSlab>(new HugeSlab(base));
}

void HugeSlab::release_from(size_t offset) {
  const size_t page = 4096;
  const size_t from = (offset + page - 1) & ~(page - 1);
  if (from >= kSize) return;
  (void)::madvise(base_ + from, kSize - from, MADV_DONTNEED);
  split_ = true;
}

HugeSlab::~HugeSlab() {
  if (!split_) {
    auto& slabs = free_slabs();
    std::lock_guard lock(slabs.mu);
    if (slabs.bases.size() < kKeptFree) {
      slabs.bases.push_back(base_);
      return;
    }
  }
  ::munmap(base_, kSize);
}

}  // namespace kiv::platform
