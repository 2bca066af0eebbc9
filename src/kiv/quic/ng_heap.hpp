// What ngtcp2 holds: each connection gets an allocator of its own that counts the bytes ngtcp2 keeps for it
// (its packet and frame queues, the stream data it buffers around gaps), and the process keeps the sums, with
// the ngtcp2 connections and TLS sessions alive. The connection's count is strand only; the sums any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "kiv/quic/ng.hpp"

namespace kiv::quic::detail {

class NgHeap {
 public:
  NgHeap();
  NgHeap(const NgHeap&) = delete;
  NgHeap& operator=(const NgHeap&) = delete;
  ~NgHeap();

  const ngtcp2_mem* mem() const { return &mem_; }
  size_t bytes() const { return bytes_; }
  // Where the endpoint sums what its connections' ngtcp2 holds (it outlives them).
  void add_to(size_t* sum) { sum_ = sum; }
  // No longer summed there: the last holder may let the connection go on any thread, where only a connection
  // never destroyed (its runtime gone first) still holds anything to take off.
  void detach() {
    if (sum_ && bytes_ != 0) *sum_ -= bytes_;
    sum_ = nullptr;
  }

 private:
  static void* on_malloc(size_t size, void* self);
  static void on_free(void* ptr, void* self);
  static void* on_calloc(size_t nmemb, size_t size, void* self);
  static void* on_realloc(void* ptr, size_t size, void* self);
  void add(void* p);
  void sub(void* p);

  ngtcp2_mem mem_{};
  size_t bytes_ = 0;
  size_t* sum_ = nullptr;
};

// What the process holds in ngtcp2 and GnuTLS for connections.
struct NgTotals {
  size_t conns = 0;         // ngtcp2 connections made and not yet deleted
  size_t tls_sessions = 0;  // TLS sessions of connections not yet deinitialised
  size_t bytes = 0;         // what ngtcp2 allocated for them and has not freed
};
NgTotals ng_totals();
void note_ng_conn(int delta);
void note_tls_session(int delta);

// Giving freed memory back to the system. The allocator keeps the pages of what ended connections held (the
// data ngtcp2 buffered around their gaps the most of it) for reuse, for the life of the process, so a node
// that once held its bound of QUIC state would stay that large. Once what ngtcp2 holds has fallen well below
// its peak since the last time (kTrimStep), the endpoint asks for the free pages to be given back, at most
// once a second (it walks the whole heap): `trim_wait` says how long until it may.
inline constexpr size_t kTrimStep = size_t(8) << 20;
bool ng_shrunk();
std::chrono::nanoseconds trim_wait();
void trim_freed();

}  // namespace kiv::quic::detail
