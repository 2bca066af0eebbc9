// Lines written to a translation binary's stdin, one whole line at a time, each within its time limit.
#include "kiv/broker/translation.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/signals.hpp"

namespace kiv::broker {

namespace {

// Writes every byte by `deadline`, waiting for room on a non-blocking descriptor (a blocking one just blocks).
IoResult<void> write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(IoError{IoKind::TimedOut, "translator stdin full", {}});
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

}  // namespace

IoResult<void> send_to_translator(TranslatorChild& child, const ToBinary& message, std::chrono::milliseconds limit) {
  ignore_sigpipe();  // a binary that has gone must surface as EPIPE, not end the broker
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line = to_binary_line(message);
  line.push_back('\n');
  std::unique_lock lock(child.stdin_mu);
  if (!child.stdin_turn.wait_until(lock, deadline, [&] { return !child.stdin_busy; })) {
    return std::unexpected(IoError{IoKind::TimedOut, "translator stdin held by a write that waits", {}});
  }
  if (!child.stdin_fd) return {};
  const int fd = child.stdin_fd->get();
  child.stdin_busy = true;
  lock.unlock();
  auto written = write_all_until(fd, line, deadline);
  lock.lock();
  child.stdin_busy = false;
  if (!written && written.error().kind == IoKind::TimedOut) {
    diag_line(fmt::format("TRANSLATION_STDIN_STALLED: the binary took no line for {} ms \u2014 its stdin is closed",
                          limit.count()));
    child.stdin_fd.reset();
  }
  child.stdin_turn.notify_all();
  return written;
}

void close_translator_stdin(TranslatorChild& child) {
  std::optional<platform::OwnedFd> fd;
  std::unique_lock lock(child.stdin_mu);
  // A write under way uses the descriptor without the lock; it ends within its time limit.
  child.stdin_turn.wait(lock, [&] { return !child.stdin_busy; });
  fd = std::move(child.stdin_fd);
  child.stdin_fd.reset();
}

}  // namespace kiv::broker
