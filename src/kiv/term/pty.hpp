// A terminal session's console: one child process on a pty of a given size, with the handles the broker
// needs (input writer, output reader, resize, pid, wait, kill). Each handle has its own lock and no operation
// takes two; the writer lock covers a whole write, so input items and cursor-position answers never interleave.
// Waiting and killing use separate locks, so a kill never waits behind the exit watcher's wait.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/platform/pty.hpp"

namespace kiv::term {

struct TermSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const TermSize&) const = default;
};

constexpr TermSize term_size(uint16_t rows, uint16_t cols) { return TermSize{rows, cols, 0, 0}; }

enum class PtyErrorKind { Open, Spawn, Io, ReaderTaken };

struct PtyError {
  PtyErrorKind kind = PtyErrorKind::Io;
  std::string message;  // the underlying error's text; empty for ReaderTaken

  static PtyError open(std::string m) { return {PtyErrorKind::Open, std::move(m)}; }
  static PtyError spawn(std::string m) { return {PtyErrorKind::Spawn, std::move(m)}; }
  static PtyError io(const IoError& e) { return {PtyErrorKind::Io, e.message}; }
  static PtyError reader_taken() { return {PtyErrorKind::ReaderTaken, {}}; }
  // "failed to open a pty: {}", "failed to spawn a child under the pty: {}", "surface i/o failed: {}",
  // "the surface reader was already taken".
  std::string to_string() const;
};

// The console's input, shared between PtySession::write and the output reader's answers.
class PtyWriter {
 public:
  explicit PtyWriter(platform::OwnedFd fd) : fd_(std::move(fd)) {}
  // Writes every byte under the lock; flushing a descriptor is a no-op.
  std::expected<void, PtyError> write(std::span<const uint8_t> bytes);
  // Writes several pieces under one acquisition of the lock, ignoring errors.
  void write_pieces_ignoring_errors(std::span<const std::span<const uint8_t>> pieces);

 private:
  std::mutex mu_;
  platform::OwnedFd fd_;
};

// The console's output, taken out of the session once by the output reader.
struct PtyReader {
  platform::OwnedFd fd;
};

class PtySession {
 public:
  // Resolves the program, builds argv (program, prefix arguments, args), the working directory and the
  // environment (inherited, then `env` in key order), opens a pty of `size` and starts the child in it.
  static std::expected<std::shared_ptr<PtySession>, PtyError> spawn(std::string_view program,
                                                                   const std::vector<std::string>& args,
                                                                   TermSize size,
                                                                   const std::optional<std::string>& cwd,
                                                                   const std::map<std::string, std::string>& env);

  std::expected<void, PtyError> write(std::span<const uint8_t> bytes);
  std::expected<void, PtyError> resize(TermSize size);
  std::optional<uint32_t> pid() const { return pid_; }
  std::expected<PtyReader, PtyError> take_reader();
  std::shared_ptr<PtyWriter> writer() const { return writer_; }
  void kill();
  std::expected<uint32_t, PtyError> wait();

  PtySession(std::optional<uint32_t> pid, std::shared_ptr<PtyWriter> writer, platform::OwnedFd master,
             std::unique_ptr<platform::PtyChild> child, PtyReader reader);

 private:
  std::optional<uint32_t> pid_;
  std::shared_ptr<PtyWriter> writer_;
  std::mutex master_mu_;
  platform::OwnedFd master_;
  // The child's own locks keep waiting apart from killing.
  std::unique_ptr<platform::PtyChild> child_;
  std::mutex reader_mu_;
  std::optional<PtyReader> reader_;
};

// The program text resolved for this platform, with a relative path made absolute against our own working
// directory (the child changes to `cwd` before exec) and a bare name searched in our PATH.
struct ExecTarget {
  std::string path;
  std::vector<std::string> prefix_args;
};
std::expected<ExecTarget, PtyError> exec_target_for(std::string_view program);

}  // namespace kiv::term
