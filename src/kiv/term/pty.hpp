// A terminal session's console: one child process on a pty of a given size, with the handles the broker
// needs (input writer, output reader, resize, pid, wait, kill). Each handle has its own lock and no operation
// takes two. Waiting and killing use separate locks, so a kill never waits behind the exit watcher's wait.
// The console's input never blocks under its lock: a writer waits for room with the lock released, so the
// output reader's cursor-position answers never wait behind an input write the child is not reading.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The console's input, shared between PtySession::write (the input writer thread) and the output reader's
// cursor-position answers. The descriptor is non-blocking and the lock is held only for writes that do not
// wait. Queued answers go out ahead of any further input byte whenever the console takes bytes: between
// items, or ahead of the rest of an item that found the console full, so an item is split by answers only
// where the child had stopped reading, and an answer is never split. Answers are kept until the console takes
// them; they are dropped only when the console fails (the child side is gone).
// It also carries the console's hang-up: once the child has ended, the output reader drains what is there and
// ends, the writer fails every write, and the console's descriptors close, so processes the child left behind
// lose the terminal.
class PtyWriter {
 public:
  static constexpr std::string_view kCursorAnswer = "\x1b[1;1R";

  // Makes the descriptor's open file non-blocking (also for other descriptors of the same console).
  explicit PtyWriter(platform::OwnedFd fd);

  // Wakes the reader and every waiting write for good; the reader drains and ends, writes fail.
  void hang_up();
  // Readable once hang_up was called.
  int hangup_fd() const { return hangup_.get(); }
  // The reader says it has ended; hang-up waits for that up to a limit.
  void reader_ended();
  bool wait_reader_end(std::chrono::milliseconds limit);
  // Closes this descriptor of the console; later writes fail.
  void close();
  // Writes every byte, waiting for room without the lock; queued answers go first.
  std::expected<void, PtyError> write(std::span<const uint8_t> bytes);
  // Queues `count` answers and writes what the console takes now. Never waits.
  void answer(uint64_t count);
  // Writes queued answers the console takes now; never waits. True when this wrote at least one byte.
  bool flush_answers();
  bool answers_pending();
  // The console descriptor, or -1 once closed.
  int fd() const { return fd_num_.load(); }

 private:
  enum class Drain { Done, Full };
  // Under mu_: writes queued answer bytes until none is left or the console is full.
  Drain drain_answers(size_t* written);

  std::mutex mu_;
  platform::OwnedFd fd_;
  std::atomic<int> fd_num_{-1};
  uint64_t pending_answer_bytes_ = 0;  // the tail of the queued answers; the first may be partly written
  platform::OwnedFd hangup_;           // an eventfd, never reset
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  bool reader_ended_ = false;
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
  // After the child ended: lets the output reader drain what the console holds (up to `drain_limit`), then
  // closes every descriptor of the console, so processes still holding the terminal lose it.
  void hang_up(std::chrono::milliseconds drain_limit);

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
