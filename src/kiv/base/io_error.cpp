/*
 * Builds I/O errors from errno codes: the code selects a kind, and the message combines the
 * system's text, the number and an optional context. The original code is kept beside the kind, so
 * codes that share a kind can still be told apart.
 */
#include "kiv/base/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kiv {

std::string_view io_kind_text(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::ConnectionRefused: return "connection refused";
    case IoKind::ConnectionReset: return "connection reset";
    case IoKind::BrokenPipe: return "broken pipe";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::InvalidData: return "invalid data";
    case IoKind::TimedOut: return "timed out";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::Unsupported: return "unsupported";
    case IoKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind lacks a text.
  return "other";
}

IoKind io_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a second
    // label would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  return {io_kind_from_errno(code), fmt::format("{} (os error {})", std::strerror(code), code), code};
}

IoError IoError::from_errno(int code, std::string_view context) {
  IoError e = from_errno(code);
  if (!context.empty()) e.message = fmt::format("{}: {}", context, e.message);
  return e;
}

std::unexpected<IoError> last_os_error(std::string_view context) {
  // errno is passed by value before any formatting runs. Call this straight after the failed call,
  // since another library call in between may overwrite errno.
  return std::unexpected(IoError::from_errno(errno, context));
}

}  // namespace kiv
