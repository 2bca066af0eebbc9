// A 2 MiB anonymous mapping, aligned to 2 MiB, that asks the kernel for a transparent huge page. Memory that is
// written once and kept (a stream's log) then costs one page fault per 2 MiB instead of 512, but the first write
// makes the whole 2 MiB resident; where the kernel grants no huge pages it is an ordinary mapping, faulted 4 KiB
// at a time. A few slabs let go of stay mapped for the next one, which then holds the bytes its last user left:
// read only what you wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kiv::platform {

class HugeSlab {
 public:
  static constexpr size_t kSize = size_t{2} << 20;

  // Nothing when the system has no memory to map. Thread-safe.
  static std::unique_ptr<HugeSlab> map();
  // The slabs let go of and kept mapped for the next map(), in bytes. Thread-safe.
  static size_t kept_free_bytes();
  ~HugeSlab();
  HugeSlab(const HugeSlab&) = delete;
  HugeSlab& operator=(const HugeSlab&) = delete;

  uint8_t* data() const { return base_; }
  // What the slab may hold resident: kSize until part of it is given back.
  size_t mapped() const { return mapped_; }
  // Gives the memory from `offset` on back to the system and the bytes given back; it reads as zeros, and
  // costs a fault, when next written. The rest is no longer a huge page, nor made one again later.
  size_t release_from(size_t offset);

 private:
  explicit HugeSlab(uint8_t* base) : base_(base) {}
  uint8_t* const base_;
  size_t mapped_ = kSize;  // less than kSize once split: not kept for reuse
};

}  // namespace kiv::platform
