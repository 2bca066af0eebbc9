// Newline-delimited JSON records of node streams: each record is its compact JSON followed by one LF; the
// reader takes data chunks that may cut a record anywhere and returns the records they complete. A reader
// belongs to one stream and one thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"

namespace kiv::net {

// A partial line longer than this is dropped rather than buffered without end.
inline constexpr size_t kNdjsonMaxLine = 16 * 1024 * 1024;

template <class T>
std::string to_line(const T& record) {
  std::string line = json::compact_or_fault(json::to_value(record), "wire record");
  line.push_back('\n');
  return line;
}

template <class T>
class NdjsonReader {
 public:
  // Returns the records the chunk completed, in line order; lines that do not read as T are dropped.
  std::vector<T> push_chunk(std::string_view chunk) {
    std::vector<T> out;
    if (discarding_) {
      auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) return out;
      discarding_ = false;
      chunk.remove_prefix(lf + 1);
    }
    buffer_.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t lf = buffer_.find('\n', scanned_);
      if (lf == std::string::npos) break;
      auto record = json::from_text<T>(std::string_view(buffer_).substr(start, lf - start));
      if (record) out.push_back(std::move(*record));
      start = lf + 1;
      scanned_ = start;
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    if (buffer_.size() > kNdjsonMaxLine) {
      buffer_.clear();
      scanned_ = 0;
      discarding_ = true;
    }
    return out;
  }
  std::vector<T> push_chunk(std::span<const uint8_t> chunk) {
    return push_chunk(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }

  size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  size_t scanned_ = 0;  // the LF search resumes here: bytes before it hold no LF
  bool discarding_ = false;
};

template <class T>
NdjsonReader<T> ndjson_reader_new() {
  return NdjsonReader<T>{};
}

}  // namespace kiv::net
