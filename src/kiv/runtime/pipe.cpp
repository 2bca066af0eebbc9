/*
 * Carries bytes between coroutines through in-memory rings, with one reader and one writer per
 * direction. The two ends share a ByteQueue, change it under its mutex and notify each other; a
 * side that finds no bytes or no room waits with the mutex released. After the writer's shutdown
 * the reader drains what is left and then gets 0, while a reader that goes away makes writes fail
 * with BrokenPipe.
 */
#include "kiv/runtime/pipe.hpp"

#include <cstring>
#include <mutex>
#include <vector>

#include "kiv/runtime/sync.hpp"

namespace kiv::runtime {
namespace detail {

// A ring of `capacity` bytes; `readable` wakes the reader, `writable` the writer.
struct ByteQueue {
  // The capacity must be at least 1, since positions are taken modulo the ring's size.
  ByteQueue(Executor ex, size_t capacity) : capacity(capacity), ring(capacity), readable(ex), writable(ex) {}
  const size_t capacity;
  std::mutex m;
  std::vector<uint8_t> ring;
  size_t head = 0;  // next byte to read
  size_t size = 0;
  bool write_shut = false;
  bool reader_gone = false;
  Notify readable;
  Notify writable;
};

}  // namespace detail

namespace {
IoError broken_pipe() { return {IoKind::BrokenPipe, "pipe shut down", {}}; }
IoError cancelled_error() { return IoError::other("cancelled"); }
}  // namespace

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
  }
  return *this;
}

PipeReader::~PipeReader() { release(); }

void PipeReader::release() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->m);
    q_->reader_gone = true;
  }
  // Wakes a writer waiting for room, which then finds reader_gone set.
  q_->writable.notify();
  q_.reset();
}

Task<IoResult<size_t>> PipeReader::read(std::span<uint8_t> buf) {
  auto& q = *q_;
  for (;;) {
    {
      std::lock_guard lock(q.m);
      if (q.size > 0) {
        size_t n = std::min(buf.size(), q.size);
        size_t first = std::min(n, q.ring.size() - q.head);
        // The bytes may wrap: in a ring of 8 with head 6, taking 5 copies 2 from the end and 3
        // from the start, and head becomes 11 % 8 = 3.
        std::memcpy(buf.data(), q.ring.data() + q.head, first);
        std::memcpy(buf.data() + first, q.ring.data(), n - first);
        q.head = (q.head + n) % q.ring.size();
        q.size -= n;
        // A piece written whole made the ring larger than the pipe's capacity; emptied, it shrinks back.
        if (q.size == 0 && q.ring.size() > q.capacity) {
          std::vector<uint8_t>(q.capacity).swap(q.ring);
          q.head = 0;
        }
        q.writable.notify();
        co_return n;
      }
      // Reached only with the ring empty, so for a non-empty buf 0 means the end.
      if (q.write_shut || buf.empty()) co_return size_t{0};
    }
    if (!co_await q.readable.wait()) co_return std::unexpected(cancelled_error());
  }
}

// An empty result means the end of the stream, unless max is 0.
Task<IoResult<std::vector<uint8_t>>> PipeReader::read_available(size_t max) {
  auto& q = *q_;
  for (;;) {
    {
      std::lock_guard lock(q.m);
      if (q.size > 0 || q.write_shut || max == 0) break;
    }
    if (!co_await q.readable.wait()) co_return std::unexpected(cancelled_error());
  }
  std::vector<uint8_t> buf;
  {
    std::lock_guard lock(q.m);
    buf.resize(std::min(max, q.size));
  }
  // Only this reader takes bytes, so what was there is there still.
  auto n = co_await read(buf);
  if (!n) co_return std::unexpected(n.error());
  buf.resize(*n);
  co_return buf;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    shutdown();
    q_ = std::move(o.q_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { shutdown(); }

void PipeWriter::shutdown() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->m);
    // q_ is kept, so a later write finds this flag and fails.
    q_->write_shut = true;
  }
  q_->readable.notify();
}

// Takes what fits and returns the count, 0 when full, without waiting. The writer must still have
// its queue.
IoResult<size_t> PipeWriter::try_write(std::span<const uint8_t> data) {
  auto& q = *q_;
  std::lock_guard lock(q.m);
  if (q.write_shut || q.reader_gone) return std::unexpected(broken_pipe());
  size_t n = std::min(data.size(), q.ring.size() - q.size);
  size_t tail = (q.head + q.size) % q.ring.size();
  size_t first = std::min(n, q.ring.size() - tail);
  std::memcpy(q.ring.data() + tail, data.data(), first);
  std::memcpy(q.ring.data(), data.data() + first, n - first);
  q.size += n;
  if (n > 0) q.readable.notify();
  return n;
}

Task<IoResult<void>> PipeWriter::write_all(std::span<const uint8_t> data, size_t* taken) {
  if (!q_) co_return std::unexpected(broken_pipe());
  while (!data.empty()) {
    auto n = try_write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
    // Counted piece by piece, so after an error the caller knows how much went in.
    if (taken) *taken += *n;
    if (data.empty()) break;
    if (*n == 0 && !co_await q_->writable.wait()) co_return std::unexpected(cancelled_error());
  }
  co_return IoResult<void>{};
}

Task<IoResult<void>> PipeWriter::write_whole(std::span<const uint8_t> data) {
  if (!q_) co_return std::unexpected(broken_pipe());
  auto& q = *q_;
  for (;;) {
    {
      std::lock_guard lock(q.m);
      if (q.write_shut || q.reader_gone) co_return std::unexpected(broken_pipe());
      // A piece larger than the ring waits for it to empty, then grows it; resizing around wrapped
      // bytes would break their order. With capacity 4 and a piece of 10, the ring becomes 10 and
      // returns to 4 once read empty.
      if (q.size == 0 && data.size() > q.ring.size()) {
        q.ring.resize(data.size());
        q.head = 0;
      }
      if (q.size + data.size() <= q.ring.size()) break;
    }
    if (!co_await q.writable.wait()) co_return std::unexpected(cancelled_error());
  }
  // Only this writer adds bytes, so the room it found is there still.
  auto n = try_write(data);
  if (!n) co_return std::unexpected(n.error());
  co_return IoResult<void>{};
}

// Each queue joins one end's writer to the other end's reader, so the directions fill and close
// independently.
std::pair<PipeEnd, PipeEnd> duplex_pipe(Executor ex, size_t capacity) {
  auto a_to_b = std::make_shared<detail::ByteQueue>(ex, capacity);
  auto b_to_a = std::make_shared<detail::ByteQueue>(ex, capacity);
  return {PipeEnd{PipeReader(b_to_a), PipeWriter(a_to_b)}, PipeEnd{PipeReader(a_to_b), PipeWriter(b_to_a)}};
}

}  // namespace kiv::runtime
