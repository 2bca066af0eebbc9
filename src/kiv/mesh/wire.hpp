// Big-endian building blocks of the mesh payloads: a writer that appends integers, texts and byte strings
// (each with a u32 length), and a reader that takes them only while enough bytes remain. Internal to mesh.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mesh::wire {

inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void put_raw(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_raw(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A u32 length, then the bytes. Lengths are written as they are; a payload that does not fit a frame is
// refused by the peer's reader.
inline void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

inline void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  put_raw(out, text);
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::optional<std::span<const uint8_t>> raw(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  std::optional<uint32_t> u32() {
    auto b = raw(4);
    if (!b) return std::nullopt;
    uint32_t v = 0;
    for (uint8_t x : *b) v = v << 8 | x;
    return v;
  }

  std::optional<uint64_t> u64() {
    auto b = raw(8);
    if (!b) return std::nullopt;
    uint64_t v = 0;
    for (uint8_t x : *b) v = v << 8 | x;
    return v;
  }

  std::optional<std::span<const uint8_t>> bytes() {
    auto n = u32();
    if (!n) return std::nullopt;
    return raw(*n);
  }

  // A length-prefixed text that must be valid UTF-8.
  std::optional<std::string> text();

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace kiv::mesh::wire
