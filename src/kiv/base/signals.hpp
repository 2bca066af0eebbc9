// SIGPIPE is ignored process-wide: a peer that goes away must surface as EPIPE, never end the process.
// Every module that opens a socket or pipe calls this once (it is idempotent and cheap).
#pragma once

namespace kiv {

void ignore_sigpipe();

}  // namespace kiv
