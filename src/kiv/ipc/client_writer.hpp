// The one writer of a client connection: the send half of its stream under one lock, shared by the
// connection's thread, the session subscriber threads and the network host. Each frame is written whole
// while the lock is held, so frames never interleave. Its users ignore write errors; the result is returned
// for those that care. The lock is a leaf: nothing else is taken while it is held.
#pragma once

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

  IoResult<void> write(const Envelope& envelope) {
    std::lock_guard lock(mu_);
    return write_frame(send_, envelope);
  }

 private:
  std::mutex mu_;
  platform::LocalSendHalf send_;
};

using ClientWriterPtr = std::shared_ptr<ClientWriter>;

}  // namespace kiv::ipc
