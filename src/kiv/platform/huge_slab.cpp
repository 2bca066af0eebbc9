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

size_t HugeSlab::kept_free_bytes() {
  auto& slabs = free_slabs();
  std::lock_guard lock(slabs.mu);
  return slabs.bases.size() * kSize;
}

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

size_t HugeSlab::release_from(size_t offset) {
  const size_t page = 4096;
  const size_t from = (offset + page - 1) & ~(page - 1);
  if (from >= mapped_) return 0;
  // Not a huge-page range any more: khugepaged would otherwise fill the given-back end in again, a whole
  // huge page for the few pages still written.
  (void)::madvise(base_, kSize, MADV_NOHUGEPAGE);
  (void)::madvise(base_ + from, mapped_ - from, MADV_DONTNEED);
  const size_t released = mapped_ - from;
  mapped_ = from;
  return released;
}

HugeSlab::~HugeSlab() {
  if (mapped_ == kSize) {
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
