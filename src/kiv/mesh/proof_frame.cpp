/*
 * Messages travel as frames, a u32 length followed by the body, over halves that hide the QUIC
 * stream. Writers join the length and body, or several frames, into one buffer for a single write.
 * Readers go through read_exact, which serves bytes from a read-ahead buffer, so part of a later
 * frame may already be held in the RecvHalf and all reads of a stream must use the same one.
 */
#include "kiv/mesh/proof_frame.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kiv/base/byte_codec.hpp"

namespace kiv::mesh {

namespace {

// What one read of the stream takes at most; a body at least this long is read on its own.
constexpr size_t kReadAhead = 16384;

void append_frame(std::vector<uint8_t>& out, std::span<const uint8_t> body) {
  put_u32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& bodies) {
  size_t size = 0;
  for (const auto& b : bodies) size += 4 + b.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  for (const auto& b : bodies) append_frame(out, b);
  return out;
}

}  // namespace

// Bytes from taken_ up to held_ are the unread ones. With 10 unread and 30 wanted, 10 are copied,
// a refill asks for up to 16384, and 20 of those complete the request.
Task<bool> RecvHalf::read_exact(std::span<uint8_t> buf) {
  for (;;) {
    const size_t n = std::min(buf.size(), held_ - taken_);
    std::copy_n(ahead_.begin() + static_cast<ptrdiff_t>(taken_), n, buf.begin());
    taken_ += n;
    buf = buf.subspan(n);
    if (buf.empty()) co_return true;
    if (buf.size() >= kReadAhead) {
      // A long body goes straight into its buffer.
      const size_t got = co_await read_some(buf);
      if (got == 0) co_return false;
      buf = buf.subspan(got);
      continue;
    }
    ahead_.resize(kReadAhead);
    // The copy above has drained the buffer, since bytes are still wanted, so overwriting it loses
    // nothing.
    taken_ = 0;
    held_ = co_await read_some(ahead_);
    if (held_ == 0) co_return false;
  }
}

bool RecvHalf::holds_frame() const {
  const size_t held = held_ - taken_;
  if (held < 4) return false;
  // Subtracting 4 from what is held cannot underflow after the check above, and avoids adding to a
  // length near the u32 maximum. Ten unread bytes hold a body of 6 but not of 7.
  return held - 4 >= u32_of(std::span<const uint8_t, 4>(ahead_.data() + taken_, 4));
}

Task<size_t> QuicHalves::read_some(std::span<uint8_t> buf) {
  const quic::Result<size_t> r = co_await stream_.read(buf);
  // An error is reported as 0, the same as the end of the stream, and read_exact gives up on
  // either.
  co_return r ? *r : 0;
}

Task<bool> QuicHalves::write_all(std::span<const uint8_t> data) {
  const quic::Result<void> r = co_await stream_.write_all(data);
  co_return r.has_value();
}

Task<void> QuicHalves::finish() {
  const quic::Result<void> r = co_await stream_.finish();
  (void)r;
}

Task<std::optional<std::vector<uint8_t>>> read_proof_frame(RecvHalf& recv, size_t max) {
  std::array<uint8_t, 4> head{};
  if (!co_await recv.read_exact(head)) co_return std::nullopt;
  const uint32_t len = u32_of(head);
  // The length comes from the peer, so it is checked before a body of that size is allocated.
  if (!frame_body_len_ok(len, max)) co_return std::nullopt;
  std::vector<uint8_t> body(len);
  if (!co_await recv.read_exact(body)) co_return std::nullopt;
  std::optional<std::vector<uint8_t>> out(std::move(body));
  co_return out;
}

Task<bool> write_proof_frame(SendHalf& send, std::span<const uint8_t> body) {
  std::vector<uint8_t> wire;
  wire.reserve(4 + body.size());
  append_frame(wire, body);
  co_return co_await send.write_all(wire);
}

Task<bool> write_proof_frames(SendHalf& send, const std::vector<std::vector<uint8_t>>& bodies) {
  const std::vector<uint8_t> wire = framed(bodies);
  co_return co_await send.write_all(wire);
}

}  // namespace kiv::mesh
