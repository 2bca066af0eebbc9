// Transport of the local IPC link: the broker binds a local-socket listener under a name and accepts one
// stream per client; a client connects under the same name and sends its hello at once. The accepting side
// reads and checks that hello (kind, payload shape, version, role) before anything else and answers nothing,
// neither on success nor on refusal. No state and no locks; a stream or half belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "kiv/base/io_error.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::ipc {

using Listener = platform::LocalListener;
using Stream = platform::LocalStream;
using RecvHalf = platform::LocalRecvHalf;
using SendHalf = platform::LocalSendHalf;

IoResult<Listener> bind_local(std::string_view name);
// Blocks until the next admitted client connects.
IoResult<Stream> accept_client(Listener& listener);
// No listener under the name: a NotFound error.
IoResult<Stream> connect_local(std::string_view name);

// The hello frame of a role: {"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":...}}.
Envelope hello_envelope(Role role);

template <ByteWriter W>
IoResult<void> send_hello(W& stream, Role role) {
  return write_frame(stream, hello_envelope(role));
}

// Checks a first frame read from the client; writes nothing.
IoResult<Hello> check_hello_frame(const Envelope& first, Role expected);

template <ByteReader R>
IoResult<Hello> recv_hello(R& reader, Role expected) {
  auto first = read_frame(reader);
  if (!first) return std::unexpected(first.error());
  return check_hello_frame(*first, expected);
}

}  // namespace kiv::ipc
