// In-memory duplex byte pipe between tasks: two directions, each holding at most `capacity` unread bytes
// (65536 by default). A write waits while its direction is full; shutdown() of a writer (or dropping it)
// makes the reader see the end (read returns 0) once the buffered bytes are read; a write after shutdown, or
// after the reading half was dropped, fails with BrokenPipe. One reader and one writer per direction.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::runtime {

inline constexpr size_t kPipeCapacity = 65536;

namespace detail {
struct ByteQueue;
}

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<detail::ByteQueue> q) : q_(std::move(q)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();
  // Up to buf.size() bytes (at least 1), or 0 at the end. A cancelled wait fails with Other "cancelled".
  Task<IoResult<size_t>> read(std::span<uint8_t> buf);
  // Waits, holding no buffer, until there are bytes or the end, then takes up to `max` of them in a buffer of
  // just their size; an empty one at the end.
  Task<IoResult<std::vector<uint8_t>>> read_available(size_t max);

 private:
  void release();
  std::shared_ptr<detail::ByteQueue> q_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<detail::ByteQueue> q) : q_(std::move(q)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();
  // `taken`, when given, counts the bytes the pipe took, also when the write fails or is cancelled part-way.
  Task<IoResult<void>> write_all(std::span<const uint8_t> data, size_t* taken = nullptr);
  // As write_all, but takes nothing until the pipe can take all of `data` at once: cancelled or failed while
  // it waits, it has taken nothing. A piece larger than the pipe's capacity goes once the pipe is empty, and
  // the pipe holds it whole until it is read.
  Task<IoResult<void>> write_whole(std::span<const uint8_t> data);
  // Accepts without waiting as many bytes as fit now (0 when full).
  IoResult<size_t> try_write(std::span<const uint8_t> data);
  void shutdown();

 private:
  std::shared_ptr<detail::ByteQueue> q_;
};

// One end of a duplex pipe: what it reads the other end wrote, and the reverse.
struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

std::pair<PipeEnd, PipeEnd> duplex_pipe(Executor ex, size_t capacity = kPipeCapacity);

}  // namespace kiv::runtime
