/*
 * Counts ngtcp2's memory by wrapping the C allocator: each callback finds its NgHeap through the
 * user pointer and moves three counts together, the connection's, the endpoint's sum when one is
 * set, and the process total. Growth of that total also raises a peak. The caller compares the two
 * with ng_shrunk, waits out trim_wait, then calls trim_freed, which starts a new peak.
 */
#include "kiv/quic/ng_heap.hpp"

#include <malloc.h>

#include <cstdlib>

namespace kiv::quic::detail {
namespace {

std::atomic<size_t> live_conns{0}, live_tls{0}, live_bytes{0};
// The most ngtcp2 held since memory was last given back, and when that was (steady clock, ns; 0: never).
std::atomic<size_t> peak_bytes{0};
std::atomic<int64_t> last_trim{0};
constexpr std::chrono::nanoseconds kTrimEvery = std::chrono::seconds(1);

void note_peak(size_t live) {
  size_t peak = peak_bytes.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends as soon as another thread has stored a
  // value at least as high.
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NgHeap::NgHeap() {
  mem_.user_data = this;
  mem_.malloc = on_malloc;
  mem_.free = on_free;
  mem_.calloc = on_calloc;
  mem_.realloc = on_realloc;
}

// Takes leftovers off the process total only; the endpoint's sum is left to detach().
NgHeap::~NgHeap() { live_bytes -= bytes_; }

void NgHeap::add(void* p) {
  if (!p) return;
  // The usable size, not the requested one: on_free is given no size, so both sides must measure
  // the block the same way.
  const size_t n = malloc_usable_size(p);
  bytes_ += n;
  if (sum_) *sum_ += n;
  note_peak(live_bytes += n);
}

void NgHeap::sub(void* p) {
  if (!p) return;
  const size_t n = malloc_usable_size(p);
  bytes_ -= n;
  if (sum_) *sum_ -= n;
  live_bytes -= n;
}

void* NgHeap::on_malloc(size_t size, void* self) {
  void* p = std::malloc(size);
  static_cast<NgHeap*>(self)->add(p);
  return p;
}

void NgHeap::on_free(void* ptr, void* self) {
  // Must come before the free, since the size is read from the block itself.
  static_cast<NgHeap*>(self)->sub(ptr);
  std::free(ptr);
}

void* NgHeap::on_calloc(size_t nmemb, size_t size, void* self) {
  void* p = std::calloc(nmemb, size);
  static_cast<NgHeap*>(self)->add(p);
  return p;
}

void* NgHeap::on_realloc(void* ptr, size_t size, void* self) {
  auto* h = static_cast<NgHeap*>(self);
  // Read now, because after a successful realloc the old pointer may no longer be used.
  const size_t old = ptr ? malloc_usable_size(ptr) : 0;
  void* p = std::realloc(ptr, size);
  if (!p && size != 0) return nullptr;  // the old block stays, counted as it was
  h->bytes_ -= old;
  if (h->sum_) *h->sum_ -= old;
  live_bytes -= old;
  h->add(p);
  return p;
}

NgTotals ng_totals() { return NgTotals{live_conns.load(), live_tls.load(), live_bytes.load()}; }
// A delta of -1 becomes the largest size_t, and the unsigned addition wraps round to subtract one.
void note_ng_conn(int delta) { live_conns += static_cast<size_t>(delta); }
void note_tls_session(int delta) { live_tls += static_cast<size_t>(delta); }

// Adding to the live side avoids an unsigned underflow when live is briefly above the peak, as it
// is between add's two steps. A peak of 20 MiB with 12 MiB live is just enough.
bool ng_shrunk() { return peak_bytes.load() >= live_bytes.load() + kTrimStep; }

std::chrono::nanoseconds trim_wait() {
  const int64_t last = last_trim.load();
  if (last == 0) return {};
  const auto since = std::chrono::nanoseconds(steady_ns() - last);
  return since >= kTrimEvery ? std::chrono::nanoseconds{} : kTrimEvery - since;
}

void trim_freed() {
  last_trim = steady_ns();
  // Without this reset ng_shrunk would stay true after the trim; now live must fall another 8 MiB
  // below a peak.
  peak_bytes = live_bytes.load();
  (void)::malloc_trim(0);
}

}  // namespace kiv::quic::detail
