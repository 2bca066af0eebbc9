#include "kiv/platform/huge_slab.hpp"

#include <sys/mman.h>

namespace kiv::platform {

std::unique_ptr<HugeSlab> HugeSlab::map() {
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

HugeSlab::~HugeSlab() { ::munmap(base_, kSize); }

}  // namespace kiv::platform
