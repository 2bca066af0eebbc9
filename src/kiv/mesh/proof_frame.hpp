// Frames of the seed-proof stream, and the two stream halves the exchange runs on.
//
//   offset  width   field
//   0       4       length: u32 big-endian, the body bytes that follow; a reader accepts 1..65536
//   4       length  body: a seed-proof message, a roster gossip payload or a seed push payload
//
// A writer writes any body length; the peer's reader refuses one above its limit. A frame goes out in one
// write, and frames a side sends together in one write: each write costs a hop to the transport and, on
// QUIC, a datagram of its own. The halves are abstract so the exchange runs the same on a QUIC stream and on
// an in-memory pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kiv/base/byte_codec.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::mesh {

using runtime::Task;

// A read takes whatever the transport holds, up to a bound, and keeps what it was not asked for: the frames
// a peer sent together cost one read of the transport, not two each. The stream serves the exchange alone,
// so the bytes read ahead are never someone else's.
class RecvHalf {
 public:
  virtual ~RecvHalf() = default;
  // Exactly buf.size() bytes; false on an early end or any failure.
  Task<bool> read_exact(std::span<uint8_t> buf);
  // Whether a whole frame is read ahead already, so that reading it waits on nothing.
  bool holds_frame() const;

 protected:
  // Up to buf.size() bytes, at least one; 0 at the end or on any failure.
  virtual Task<size_t> read_some(std::span<uint8_t> buf) = 0;

 private:
  std::vector<uint8_t> ahead_;  // what the last read of the transport took: `held_` bytes, `taken_` of them used
  size_t held_ = 0;
  size_t taken_ = 0;
};

class SendHalf {
 public:
  virtual ~SendHalf() = default;
  virtual Task<bool> write_all(std::span<const uint8_t> data) = 0;
  // Ends this direction once every written byte is out; the outcome is of no use to the exchange.
  virtual Task<void> finish() = 0;
};

// Both halves of one QUIC bidirectional stream.
class QuicHalves final : public RecvHalf, public SendHalf {
 public:
  explicit QuicHalves(quic::Stream stream) : stream_(std::move(stream)) {}
  Task<bool> write_all(std::span<const uint8_t> data) override;
  Task<void> finish() override;

 protected:
  Task<size_t> read_some(std::span<uint8_t> buf) override;

 private:
  quic::Stream stream_;
};

// The body of the next frame; nullopt when the stream fails or ends, or the length is 0 or above `max`.
Task<std::optional<std::vector<uint8_t>>> read_proof_frame(RecvHalf& recv, size_t max = kMaxFrameBody);
// One frame in one write; false when the write fails.
Task<bool> write_proof_frame(SendHalf& send, std::span<const uint8_t> body);
// The frames of `bodies`, in order, in one write; false when the write fails.
Task<bool> write_proof_frames(SendHalf& send, const std::vector<std::vector<uint8_t>>& bodies);

}  // namespace kiv::mesh
