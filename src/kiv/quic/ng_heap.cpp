#include "kiv/quic/ng_heap.hpp"

#include <malloc.h>

#include <cstdlib>

namespace kiv::quic::detail {
namespace {

std::atomic<size_t> live_conns{0}, live_tls{0}, live_bytes{0};

}  // namespace

NgHeap::NgHeap() {
  mem_.user_data = this;
  mem_.malloc = on_malloc;
  mem_.free = on_free;
  mem_.calloc = on_calloc;
  mem_.realloc = on_realloc;
}

NgHeap::~NgHeap() { live_bytes -= bytes_; }

void NgHeap::add(void* p) {
  if (!p) return;
  const size_t n = malloc_usable_size(p);
  bytes_ += n;
  if (sum_) *sum_ += n;
  live_bytes += n;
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
void note_ng_conn(int delta) { live_conns += static_cast<size_t>(delta); }
void note_tls_session(int delta) { live_tls += static_cast<size_t>(delta); }

}  // namespace kiv::quic::detail
