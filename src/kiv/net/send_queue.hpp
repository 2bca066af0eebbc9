// The sending side of a stream. Broker threads hand pieces to the queue in arrival order and one task on the
// runtime writes them out, so a sender that does not need the outcome of its own write goes on as soon as the
// piece is queued; the queue holds at most a window of bytes. A failure of a write nobody waited for is kept
// and returned by every later send, the way a socket reports a lost connection on the next write.
// A piece goes to the stream whole or not at all: its write takes nothing until the stream can take all of
// it, so a sender whose bound runs out while its piece waits for room is told so with nothing of the piece
// sent, and the stream carries on; a piece is never cut part-way, and no stream is reset for a send's bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <asio/cancellation_signal.hpp>

#include "kiv/base/io_error.hpp"
#include "kiv/net/piece_buffers.hpp"
#include "kiv/quic/quic.hpp"
#include "kiv/runtime/pipe.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::net {

inline constexpr size_t kSendWindow = 1 << 20;  // queued, not yet written bytes before a sender waits

enum class SendWait {
  Queued,   // return once the piece is queued
  Written,  // return the outcome of writing this piece (and everything queued before it)
};

class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  using Half = std::variant<quic::Stream, runtime::PipeWriter>;

  // `rt` runs the writes and must outlive every call of send_owned(); written pieces' buffers go back to `buffers`
  // when there is one.
  SendQueue(Half half, runtime::Runtime& rt, std::shared_ptr<PieceBuffers> buffers = nullptr);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues `bytes` (and the finish when asked) behind what is queued. Waits at most `bound` on the calling
  // thread, which must not be a worker of the runtime: for room in the window, and with Written for the
  // write itself. Nullopt when the bound ran out: nothing of the piece was sent (it was not queued, or its
  // write was cancelled while it waited for room). A write the stream took as the bound ran out is answered
  // by its outcome, after a short wait for the cancel to meet it.
  // An empty send without finish does nothing. The queue takes the bytes over as they are, not copied.
  std::optional<IoResult<void>> send_owned(std::vector<uint8_t>&& bytes, bool finish, SendWait wait,
                                           std::chrono::milliseconds bound);

 private:
  struct Outcome {
    bool done = false;
    bool unsent = false;  // cancelled at its sender's bound before the stream took any of it
    IoResult<void> result;
  };
  struct Piece {
    uint64_t ticket = 0;
    std::vector<uint8_t> bytes;
    bool finish = false;
    std::shared_ptr<Outcome> outcome;  // set when a sender waits for the write
  };

  static runtime::Task<void> drain(std::shared_ptr<SendQueue> self);
  void start_drain_locked();
  void settle_locked(Piece& piece, IoResult<void> result, bool abandoned, bool unsent);
  // Every later send fails with `error`; what is queued is dropped.
  void fail_locked(IoError error);
  void abandon_locked(uint64_t ticket);

  Half half_;
  runtime::Runtime* runtime_;
  const std::shared_ptr<PieceBuffers> buffers_;
  runtime::Strand strand_;

  std::mutex mu_;
  std::condition_variable cv_;
  // A list, not a deque: a deque takes most of a KiB before its first piece, on every stream of a host.
  std::list<Piece> pieces_;
  size_t queued_bytes_ = 0;
  uint64_t next_ticket_ = 1;
  bool draining_ = false;
  bool finish_queued_ = false;
  uint64_t in_flight_ = 0;  // ticket being written, 0 when none
  uint64_t abandoned_ = 0;  // in-flight ticket whose sender gave up
  std::optional<IoError> failed_;
  std::shared_ptr<asio::cancellation_signal> signal_;  // of the running drain; emitted on the strand only
};

}  // namespace kiv::net
