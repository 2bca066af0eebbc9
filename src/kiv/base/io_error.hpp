// I/O errors of a fixed kind with a message, the error half of most operations below the broker.
// Kinds display as the texts clients and diagnostics show ("invalid data", "timed out", ...).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  Unsupported,
  Other,
};

std::string_view io_kind_text(IoKind kind);

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  std::optional<int> os_code;

  // An error from errno: the kind follows the code, the message is strerror's text with "(os error N)".
  static IoError from_errno(int code);
  // As from_errno, with what was being done in front: "open /x: No such file ... (os error 2)".
  static IoError from_errno(int code, std::string_view context);
  static IoError invalid_data(std::string message) { return {IoKind::InvalidData, std::move(message), {}}; }
  static IoError other(std::string message) { return {IoKind::Other, std::move(message), {}}; }

  const std::string& to_string() const { return message; }
  bool operator==(const IoError&) const = default;
};

IoKind io_kind_from_errno(int code);

template <class T>
using IoResult = std::expected<T, IoError>;

// The errno of the last failed call, as an unexpected IoError.
std::unexpected<IoError> last_os_error(std::string_view context = {});

}  // namespace kiv
