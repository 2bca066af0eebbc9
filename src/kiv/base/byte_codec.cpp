/*
 * Writes integers and byte strings to a growing vector in big-endian order, and reads them back
 * from a span with bounds checks. A field is a 4-byte length followed by that many bytes. Every
 * read goes through raw(), which refuses once a fault is set, so a caller can chain reads and
 * check the fault at the end.
 */
#include "kiv/base/byte_codec.hpp"

#include <cstring>

#include "kiv/base/utf8.hpp"

namespace kiv {

namespace {

template <class T>
void put_be(std::vector<uint8_t>& out, T v) {
  // The shift is signed so the loop can end below zero: a uint32_t takes 24, 16, 8, 0, then stops
  // at -8.
  for (int shift = 8 * static_cast<int>(sizeof(T) - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

template <class T>
T be_of(std::span<const uint8_t> bytes) {
  T v = 0;
  for (uint8_t b : bytes) v = static_cast<T>(v << 8 | b);
  return v;
}

}  // namespace

void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void put_u32(std::vector<uint8_t>& out, uint32_t v) { put_be(out, v); }
void put_u64(std::vector<uint8_t>& out, uint64_t v) { put_be(out, v); }

// resize + memcpy: GCC 12 misreads vector::insert of a span as an overflow at -O3.
void put_raw(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (bytes.empty()) return;
  const size_t old = out.size();
  // May reallocate, so `bytes` must not view `out` itself.
  out.resize(old + bytes.size());
  std::memcpy(out.data() + old, bytes.data(), bytes.size());
}

void put_raw(std::vector<uint8_t>& out, std::string_view text) {
  put_raw(out, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void append_field(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

void append_field(std::vector<uint8_t>& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  put_raw(out, text);
}

std::array<uint8_t, 4> u32_bytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

uint32_t u32_of(std::span<const uint8_t, 4> bytes) { return be_of<uint32_t>(bytes); }

std::optional<std::span<const uint8_t>> ByteReader::raw(size_t n) {
  if (fault_ != ReadFault::None) return std::nullopt;
  // Comparing with what remains, not pos_ + n, cannot overflow; a failed read leaves pos_ unmoved.
  if (n > remaining()) {
    fail(ReadFault::Truncated);
    return std::nullopt;
  }
  // A view into the reader's input, not a copy.
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::optional<uint8_t> ByteReader::u8() {
  auto b = raw(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<uint32_t> ByteReader::u32() {
  auto b = raw(4);
  if (!b) return std::nullopt;
  return be_of<uint32_t>(*b);
}

std::optional<uint64_t> ByteReader::u64() {
  auto b = raw(8);
  if (!b) return std::nullopt;
  return be_of<uint64_t>(*b);
}

std::optional<std::span<const uint8_t>> ByteReader::field() {
  auto n = u32();
  if (!n) return std::nullopt;
  // Checked before the bytes are sought, so an oversized length reports TooLong even when the
  // input is also short.
  if (*n > max_field_) {
    fail(ReadFault::TooLong);
    return std::nullopt;
  }
  return raw(*n);
}

std::optional<std::string> ByteReader::text() {
  auto b = field();
  if (!b) return std::nullopt;
  std::string out(b->begin(), b->end());
  if (!is_valid_utf8(out)) {
    fail(ReadFault::NotUtf8);
    return std::nullopt;
  }
  return out;
}

}  // namespace kiv
