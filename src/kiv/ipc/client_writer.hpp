// The one writer of a client connection: the send half of its stream, shared by the connection's thread, the
// session subscriber threads and the network host's pumps. One frame is written at a time, whole, so frames
// never interleave; a write waits its turn behind the one under way. Its users ignore write errors; the result
// is returned for those that care. The writer's lock is a leaf held only briefly, never across a send: it
// ranks above every other lock (kClientWriterRank), so it may be taken under any of them and nothing under it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "kiv/base/io_error.hpp"
#include "kiv/base/ranked_mutex.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::ipc {

// The innermost rank of all: the ipc module sits below the broker (100s) and the network host (200s).
inline constexpr LockRank kClientWriterRank{900, "client writer"};

class ClientWriter {
 public:
  explicit ClientWriter(platform::LocalSendHalf send) : send_(std::move(send)) {}
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // A write that fails on the socket (a timed-out send, a closed peer) may have left half a frame behind, so
  // the connection is shut down and every later write fails at once: a client never reads a torn frame, and
  // a client that stopped reading holds no writer for longer than one send timeout.
  // With `give_up`, the write writes nothing once it is set, and stops waiting for its turn when it is set
  // meanwhile (and wake() is called): a writer whose frames nobody wants any more must neither queue behind a
  // send that is stuck nor send them when it finds the writer free. The flag is looked at under the writer's
  // lock, which wake() takes, so once wake() has returned after the flag was set, only a send already under way
  // may still go out.
  IoResult<void> write(const Envelope& envelope, const std::atomic<bool>* give_up = nullptr) {
    auto body = encode_frame_body(envelope);
    if (!body) return std::unexpected(body.error());
    return write_body(*body, give_up);
  }

  // Writes a body made by the codec's encoders.
  IoResult<void> write_body(std::string_view body, const std::atomic<bool>* give_up = nullptr) {
    const auto unwanted = [give_up] { return give_up && give_up->load(); };
    std::unique_lock lock(mu_);
    if (sending_) {
      ++waiting_;
      turn_.wait(lock, [&] { return !sending_ || unwanted(); });
      --waiting_;
    }
    if (broken_) return std::unexpected(IoError{IoKind::BrokenPipe, "client connection shut down", {}});
    if (unwanted()) {
      // The turn may have been passed to this write alone (notify_one below): pass it on, or a waiter that
      // still wants its frame sleeps beside a free writer.
      if (!sending_ && waiting_ > 0) turn_.notify_one();
      return std::unexpected(IoError{IoKind::Other, "write given up: its frames are no longer wanted", {}});
    }
    sending_ = true;
    lock.unlock();
    auto r = write_frame_body(send_, body);
    lock.lock();
    sending_ = false;
    if (!r) {
      broken_ = true;
      ::shutdown(send_.native_handle(), SHUT_RDWR);
      turn_.notify_all();
    } else if (waiting_ > 0) {
      // One waiter takes the turn; waking them all would send all but one back to sleep at every frame.
      turn_.notify_one();
    }
    return r;
  }

  // Lets the waiting writes look at their give-up flags again. It takes the lock even when none waits: a write
  // that has not begun its send by then sees the flag set.
  void wake() {
    std::lock_guard lock(mu_);
    if (waiting_ > 0) turn_.notify_all();
  }

 private:
  RankedMutex<kClientWriterRank> mu_;
  ConditionFor<RankedMutex<kClientWriterRank>> turn_;  // the send under way ended, or a waiter's flag was set
  bool sending_ = false;          // guarded by mu_, like the members below
  bool broken_ = false;
  int waiting_ = 0;
  platform::LocalSendHalf send_;  // written only by the one write whose turn it is
};

using ClientWriterPtr = std::shared_ptr<ClientWriter>;

}  // namespace kiv::ipc
