// The one writer of a client connection: the send half of its stream under one lock, shared by the
// connection's thread, the session subscriber threads and the network host. Each frame is written whole
// while the lock is held, so frames never interleave. Its users ignore write errors; the result is returned
// for those that care. The lock is a leaf: nothing else is taken while it is held.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "kiv/base/io_error.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::ipc {

class ClientWriter {
 public:
  explicit ClientWriter(platform::LocalSendHalf send) : send_(std::move(send)) {}
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // A write that fails on the socket (a timed-out send, a closed peer) may have left half a frame behind, so
  // the connection is shut down and every later write fails at once: a client never reads a torn frame, and
  // a client that stopped reading holds no writer for longer than one send timeout.
  IoResult<void> write(const Envelope& envelope) {
    auto body = encode_frame_body(envelope);
    if (!body) return std::unexpected(body.error());
    return write_body(*body);
  }

  // Writes a body made by the codec's encoders.
  IoResult<void> write_body(std::string_view body) {
    std::lock_guard lock(mu_);
    if (broken_) return std::unexpected(IoError{IoKind::BrokenPipe, "client connection shut down", {}});
    auto r = write_frame_body(send_, body);
    if (!r) {
      broken_ = true;
      ::shutdown(send_.native_handle(), SHUT_RDWR);
    }
    return r;
  }

 private:
  std::mutex mu_;
  platform::LocalSendHalf send_;
  bool broken_ = false;
};

using ClientWriterPtr = std::shared_ptr<ClientWriter>;

}  // namespace kiv::ipc
