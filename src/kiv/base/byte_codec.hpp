// The byte codec of every binary payload of a node: big-endian integers and fields of a u32 length and that
// many bytes, appended to a vector or taken from a span. The frames built on it (pairing, seed proof, mesh
// payloads, agent delivery) keep their layouts as tables beside their own encoders.
//
// A reader takes a value only while enough bytes remain, so no length from the wire moves it past the end.
// Its first refusal sticks: every later take refuses too and fault() says why, so a decoder may take a
// whole record and look once. Pure, no state beyond the position; one reader per thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// The largest body a frame reader of the pairing and seed-proof streams accepts (it accepts 1..this), and
// the largest field of a pairing frame.
inline constexpr uint32_t kMaxFrameBody = 65536;

constexpr bool frame_body_len_ok(uint32_t len, size_t max = kMaxFrameBody) { return len != 0 && len <= max; }

void put_u8(std::vector<uint8_t>& out, uint8_t v);
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);
void put_raw(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void put_raw(std::vector<uint8_t>& out, std::string_view text);
// A u32 length, then the bytes. The length is written as it is: a field too long for the peer's limit is
// the peer's reader's to refuse.
void append_field(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);
void append_field(std::vector<uint8_t>& out, std::string_view text);

// The 4-byte big-endian form of a length prefix, and back.
std::array<uint8_t, 4> u32_bytes(uint32_t v);
uint32_t u32_of(std::span<const uint8_t, 4> bytes);

// Why a reader refused. BadValue is set by the caller (refuse()) for a value that read but does not parse.
enum class ReadFault : uint8_t { None, Truncated, TooLong, NotUtf8, BadValue };

class ByteReader {
 public:
  // `max_field` bounds the length of field() and text(); a longer one is TooLong, checked before the bytes.
  explicit ByteReader(std::span<const uint8_t> data, size_t max_field = std::numeric_limits<size_t>::max())
      : data_(data), max_field_(max_field) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ReadFault fault() const { return fault_; }

  std::optional<std::span<const uint8_t>> raw(size_t n);
  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::span<const uint8_t>> field();
  // A field that must be UTF-8.
  std::optional<std::string> text();

  // Marks the reader refused with BadValue (a first fault stays), so a decoder's own refusal sticks too.
  void refuse() { fail(ReadFault::BadValue); }

 private:
  void fail(ReadFault f) {
    if (fault_ == ReadFault::None) fault_ = f;
  }

  std::span<const uint8_t> data_;
  size_t max_field_;
  size_t pos_ = 0;
  ReadFault fault_ = ReadFault::None;
};

}  // namespace kiv
