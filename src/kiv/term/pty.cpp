/*
 * Starts a child on a pseudo-terminal and carries input, cursor answers, resizes and the final
 * hang-up to it. The session, its reader and its writer each own a descriptor of the same console.
 * Input and answers meet in PtyWriter under one mutex, where a full console makes the input writer
 * release the lock and poll both the console and an eventfd. Teardown has a fixed order: signal
 * the eventfd, let a reader that was taken finish, then close the writer's descriptor and the
 * master.
 */
#include "kiv/term/pty.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/term/winprog.hpp"

namespace kiv::term {

std::string PtyError::to_string() const {
  switch (kind) {
    case PtyErrorKind::Open:
      return fmt::format("failed to open a pty: {}", message);
    case PtyErrorKind::Spawn:
      return fmt::format("failed to spawn a child under the pty: {}", message);
    case PtyErrorKind::Io:
      return fmt::format("surface i/o failed: {}", message);
    case PtyErrorKind::ReaderTaken:
      break;
  }
  return "the surface reader was already taken";
}

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Waits until the descriptor takes bytes; false when it never will again (a console whose child side is
// closed keeps reporting POLLHUP once its buffer is full, and a hung-up console takes nothing more).
bool wait_writable(int fd, int hangup_fd) {
  // A negative hangup_fd is ignored by poll and reports no events, so the wait then rests on the
  // console alone.
  pollfd p[2] = {{fd, POLLOUT, 0}, {hangup_fd, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // The hang-up wins even when the console could still take bytes.
  if (p[1].revents != 0) return false;
  // POLLOUT together with POLLHUP gives true and leaves the verdict to the next write; POLLHUP
  // alone gives false.
  return (p[0].revents & POLLOUT) != 0 || (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace

// fd_num_ reads fd_ rather than the moved-from parameter, which works because fd_ is declared, and
// so initialised, before it.
PtyWriter::PtyWriter(platform::OwnedFd fd)
    : fd_(std::move(fd)), fd_num_(fd_.get()), hangup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Only a closed descriptor refuses; its writes fail anyway.
  // Without an event (descriptors short) a hang-up still closes the console; only the reader's drain is lost.
  (void)platform::set_nonblocking(fd_.get());
}

// The eventfd's counter stays above zero once written, so a poll that starts after this call also
// ends at once.
void PtyWriter::hang_up() {
  const uint64_t one = 1;
  (void)!::write(hangup_.get(), &one, sizeof one);
}

void PtyWriter::reader_ended() {
  // Setting the flag under the lock keeps a waiter from missing the notification between its test
  // and its sleep.
  std::lock_guard lock(end_mu_);
  reader_ended_ = true;
  end_cv_.notify_all();
}

bool PtyWriter::wait_reader_end(std::chrono::milliseconds limit) {
  std::unique_lock lock(end_mu_);
  // A reader that ended before this call gives true at once; false means the limit passed first.
  return end_cv_.wait_for(lock, limit, [&] { return reader_ended_; });
}

void PtyWriter::close() {
  std::lock_guard lock(mu_);
  // The published number turns to -1 before the descriptor closes, so fd() stops handing it out
  // before the kernel can reuse it.
  fd_num_.store(-1);
  fd_.reset();
  pending_answer_bytes_ = 0;
}

// Answers are queued as a byte count alone, and the text is rebuilt from it. One answer is 6
// bytes: with two queued the count is 12, and if the console takes 4, 8 remain. The phase is then
// (6 - 8 % 6) % 6 = 4, so the next write starts at the fifth byte of the first answer and the
// stream continues unbroken.
PtyWriter::Drain PtyWriter::drain_answers(size_t* written) {
  constexpr size_t kAnswerSize = kCursorAnswer.size();
  std::array<char, kAnswerSize * 64> buf;
  // After a close the queue is emptied, so the result is Done and no later answer piles up.
  if (!fd_.valid()) pending_answer_bytes_ = 0;
  while (pending_answer_bytes_ > 0) {
    // The answer stream from where it stands: the first queued answer may be partly written.
    const size_t phase = (kAnswerSize - pending_answer_bytes_ % kAnswerSize) % kAnswerSize;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(pending_answer_bytes_, buf.size()));
    for (size_t i = 0; i < len; ++i) buf[i] = kCursorAnswer[(phase + i) % kAnswerSize];
    ssize_t n = ::write(fd_.get(), buf.data(), len);
    if (n > 0) {
      pending_answer_bytes_ -= static_cast<uint64_t>(n);
      *written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero is tested first because errno says nothing about a write that did not fail. The count
    // is kept for the next call.
    if (n == 0 || would_block(errno)) return Drain::Full;
    // The console failed: its child side is gone and nobody is left to read an answer.
    pending_answer_bytes_ = 0;
  }
  return Drain::Done;
}

// The offset outlives each round: if the console takes 60 of 100 bytes, the call waits, sends any
// answers queued meanwhile, then goes on from byte 60. Since the lock is dropped between rounds,
// items stay whole only while one thread at a time writes them.
std::expected<void, PtyError> PtyWriter::write(std::span<const uint8_t> bytes) {
  size_t off = 0;
  for (;;) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      // Tested in each round, because a close can come while the lock is released.
      if (!fd_.valid()) return std::unexpected(PtyError::io(IoError::from_errno(EIO)));
      fd = fd_.get();
      size_t answered = 0;
      if (drain_answers(&answered) == Drain::Done) {
        while (off < bytes.size()) {
          ssize_t n = ::write(fd_.get(), bytes.data() + off, bytes.size() - off);
          if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n == 0 || would_block(errno)) break;
          // The error does not tell how many bytes the console had already taken.
          return std::unexpected(PtyError::io(IoError::from_errno(errno)));
        }
        // An empty item also ends here, but only once the queued answers are out, so it can wait
        // on a full console too.
        if (off == bytes.size()) return {};
      }
    }
    // A close meanwhile signalled the hang-up first, so this wait ends at once.
    if (!wait_writable(fd, hangup_.get())) return std::unexpected(PtyError::io(IoError::from_errno(EIO)));
  }
}

void PtyWriter::answer(uint64_t count) {
  std::lock_guard lock(mu_);
  // Three answers add 18 bytes. What the console does not take now stays counted for flush_answers
  // or the next write.
  pending_answer_bytes_ += count * kCursorAnswer.size();
  size_t written = 0;
  (void)drain_answers(&written);
}

bool PtyWriter::flush_answers() {
  std::lock_guard lock(mu_);
  size_t written = 0;
  (void)drain_answers(&written);
  // False covers both an empty queue and a full console; answers_pending tells them apart.
  return written > 0;
}

bool PtyWriter::answers_pending() {
  std::lock_guard lock(mu_);
  return pending_answer_bytes_ > 0;
}

namespace {

bool is_executable_file(const std::string& path) {
  // A directory can pass the X_OK test as well, so the path must also be a regular file.
  return probe_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_our_path(std::string_view name) {
  auto path = env_get_os("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split_path_list(*path, PathRules::posix())) {
    // An empty PATH entry stands for the current directory, as in a shell. The first executable
    // match wins.
    std::string candidate = join_path(dir.empty() ? "." : dir, name, PathRules::posix());
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out = platform::environment_snapshot();
  for (const auto& [name, value] : env) {
    // The equals sign keeps an override of PATH from matching an entry such as PATH_EXTRA=x.
    std::string prefix = name + "=";
    std::string entry = prefix + value;
    bool replaced = false;
    for (auto& e : out) {
      if (e.starts_with(prefix)) {
        // The loop goes on after a match, so a name present twice leaves no old value behind; the
        // entry is copied for that reason.
        e = entry;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::expected<ExecTarget, PtyError> exec_target_for(std::string_view program) {
  ResolvedCommand resolved = resolve_program(program);
  ExecTarget target{std::move(resolved.program), std::move(resolved.prefix_args)};
  // A name with a slash, such as bin/tool, skips the PATH search, and this branch does not test
  // that the file exists.
  if (target.path.find('/') != std::string::npos) {
    target.path = absolute_text(target.path);
    return target;
  }
  // A bare name (an interpreter, or a program that was not found) goes through our own PATH.
  if (auto found = search_our_path(target.path)) {
    // A relative PATH entry gives a relative hit, such as ./tool, which would point elsewhere once
    // the child changes directory.
    target.path = absolute_text(*found);
    return target;
  }
  return std::unexpected(PtyError::spawn(IoError::from_errno(ENOENT, fmt::format("exec {}", target.path)).message));
}

PtySession::PtySession(std::optional<uint32_t> pid, std::shared_ptr<PtyWriter> writer, platform::OwnedFd master,
                       std::unique_ptr<platform::PtyChild> child, PtyReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      reader_(std::move(reader)) {}

std::expected<std::shared_ptr<PtySession>, PtyError> PtySession::spawn(
    std::string_view program, const std::vector<std::string>& args, TermSize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env) {
  auto target = exec_target_for(program);
  if (!target) return std::unexpected(target.error());

  platform::PtyCommand cmd;
  cmd.path = target->path;
  // The child sees the resolved path as argv[0], not the text the caller passed.
  cmd.argv.push_back(target->path);
  cmd.argv.insert(cmd.argv.end(), target->prefix_args.begin(), target->prefix_args.end());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = cwd;
  cmd.envp = child_environment(env);

  auto pair = platform::open_pty(size.rows, size.cols);
  if (!pair) return std::unexpected(PtyError::open(pair.error().message));

  auto pid = platform::spawn_on_pty(pair->slave.get(), cmd);
  if (!pid) return std::unexpected(PtyError::spawn(pid.error().message));
  auto child = std::make_unique<platform::PtyChild>(*pid);
  // While we held the slave open, the master would not report a hang-up after the child side had
  // closed.
  pair->slave.reset();

  // Separate duplicates let reader, writer and session close on their own; the console hangs up
  // only when the last master descriptor is gone.
  auto reader_fd = platform::dup_cloexec(pair->master.get());
  if (!reader_fd) return std::unexpected(PtyError::io(reader_fd.error()));
  auto writer_fd = platform::dup_cloexec(pair->master.get());
  if (!writer_fd) return std::unexpected(PtyError::io(writer_fd.error()));

  auto writer = std::make_shared<PtyWriter>(std::move(*writer_fd));
  return std::make_shared<PtySession>(static_cast<uint32_t>(*pid), std::move(writer), std::move(pair->master),
                                      std::move(child), PtyReader{std::move(*reader_fd)});
}

std::expected<void, PtyError> PtySession::write(std::span<const uint8_t> bytes) { return writer_->write(bytes); }

std::expected<void, PtyError> PtySession::resize(TermSize size) {
  // The lock keeps hang_up from closing the master in the middle of the call.
  std::lock_guard lock(master_mu_);
  if (auto r = platform::set_pty_size(master_.get(), size.rows, size.cols); !r) {
    return std::unexpected(PtyError::io(r.error()));
  }
  return {};
}

std::expected<PtyReader, PtyError> PtySession::take_reader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_) return std::unexpected(PtyError::reader_taken());
  PtyReader out = std::move(*reader_);
  // A moved-from optional still holds a value, so without the reset a second call would hand out
  // an empty reader.
  reader_.reset();
  return out;
}

void PtySession::kill() { child_->kill(); }

void PtySession::hang_up(std::chrono::milliseconds drain_limit) {
  writer_->hang_up();
  bool reader_started = false;
  {
    std::lock_guard lock(reader_mu_);
    // An empty slot means somebody took the reader and will report its end. An untaken one is
    // closed here, as nobody would drain it.
    reader_started = !reader_.has_value();
    reader_.reset();
  }
  // The result is ignored because the console closes either way; the limit only bounds how long
  // leftover output can delay that.
  if (reader_started) (void)writer_->wait_reader_end(drain_limit);
  writer_->close();
  std::lock_guard lock(master_mu_);
  master_.reset();
}

std::expected<uint32_t, PtyError> PtySession::wait() {
  auto code = child_->wait();
  if (!code) return std::unexpected(PtyError::io(code.error()));
  return *code;
}

}  // namespace kiv::term
