#include "kiv/broker/translation.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/signals.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/broker/echo.hpp"
#include "kiv/broker/threads.hpp"
#include "kiv/json/value.hpp"

namespace kiv::broker {

namespace {

using namespace std::chrono_literals;

template <class Form>
std::optional<KeyCmd> try_form(const json::Value& v) {
  auto r = json::from_value<Form>(v);
  if (!r) return std::nullopt;
  return KeyCmd(std::move(*r));
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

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

// How long a reader held by a full channel waits before it looks again; the worker taking a command, dropping
// the waiting ones or ending wakes it sooner.
constexpr auto kRoomRecheck = 1s;
static_assert(kMaxCommandLine <= kCommandChannelBytes, "a command always fits the empty channel");

// Lines that give no command (blank, bad, overlong) are taken at most at this pace, a unit a line and one per
// 64 KiB of them: a binary that writes nothing else waits in its write instead of keeping the reader busy. Each
// reader keeps its own, so one binary's noise never slows another's.
constexpr double kNoiseUnitsPerSecond = 256;
constexpr double kNoiseBurst = 256;
constexpr size_t kNoiseUnitBytes = 64 * 1024;

class NoisePace {
 public:
  explicit NoisePace(int fd) : fd_(fd) {}

  void spend(size_t lines, size_t bytes) {
    if (hung_up_) return;
    refill();
    units_ -= static_cast<double>(lines) + static_cast<double>(bytes) / kNoiseUnitBytes;
    // Short: wait until an eighth of the burst is back, or until the binary's stdout closes (it has ended, as at
    // the session's end: what is left in the pipe is then read at once).
    while (units_ < 0 && !hung_up_) {
      const double wait_ms = (kNoiseBurst / 8 - units_) / kNoiseUnitsPerSecond * 1000;
      pollfd p{fd_, 0, 0};  // no events asked: only a hang-up or an error ends the wait early
      if (::poll(&p, 1, static_cast<int>(std::min(wait_ms + 1, 1000.0))) > 0) hung_up_ = true;
      refill();
    }
  }

 private:
  void refill() {
    const auto now = std::chrono::steady_clock::now();
    units_ = std::min(kNoiseBurst, units_ + std::chrono::duration<double>(now - last_).count() * kNoiseUnitsPerSecond);
    last_ = now;
  }

  int fd_;
  double units_ = kNoiseBurst;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool hung_up_ = false;
};

enum class Line { Command, Noise, End };

// End when the reader should end (the line was not UTF-8, or the worker has gone).
Line handle_line(std::string_view line, CommandChannel::Sender& commands) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_valid_utf8(line)) return Line::End;
  std::string_view trimmed = trim_unicode(line);
  if (trimmed.empty()) return Line::Noise;
  auto cmd = parse_key_cmd(trimmed);
  if (!cmd) {
    diag_line(fmt::format("TRANSLATION_BIN_BAD_LINE: {}: {}", cmd.error(), trimmed));
    return Line::Noise;
  }
  // A full channel holds the reader, and through the pipe the binary in its write, until there is room: a binary
  // that only talks fills neither memory nor a core, and no command of an inject is lost.
  Offer offered;
  while ((offered = commands.send_until(*cmd, std::chrono::steady_clock::now() + kRoomRecheck)) == Offer::Full) {
  }
  return offered == Offer::Accepted ? Line::Command : Line::End;
}

// A line past the bound is not parsed; its start is quoted, cut, in the bad-line report.
void report_overlong_line(std::string_view line) {
  diag_line(fmt::format("TRANSLATION_BIN_BAD_LINE: line longer than {} bytes: {}", kMaxCommandLine,
                        cut_echo(utf8_lossy(line.substr(0, kEchoChars * 4)))));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
};

constexpr NamedKey kNamedKeys[] = {
    {"enter", "\x0d"},           {"return", "\x0d"},         {"cr", "\x0d"},
    {"newline", "\x0a"},         {"lf", "\x0a"},             {"tab", "\x09"},
    {"esc", "\x1b"},             {"escape", "\x1b"},         {"backspace", "\x7f"},
    {"bs", "\x7f"},              {"space", " "},             {"up", "\x1b[A"},
    {"down", "\x1b[B"},          {"right", "\x1b[C"},        {"left", "\x1b[D"},
    {"home", "\x1b[H"},          {"end", "\x1b[F"},          {"pageup", "\x1b[5~"},
    {"pgup", "\x1b[5~"},         {"pagedown", "\x1b[6~"},    {"pgdn", "\x1b[6~"},
    {"delete", "\x1b[3~"},       {"del", "\x1b[3~"},         {"insert", "\x1b[2~"},
    {"ins", "\x1b[2~"},
};

bool one_code_point(std::string_view s) {
  if (s.empty()) return false;
  size_t pos = 0;
  (void)utf8_next(s, pos);
  return pos == s.size();
}

// After the binary's stdout ended: it has usually exited, so it is reaped now rather than at the session's end.
// A binary that only closed its stdout is left to stop_translator.
void reap_if_exited(const std::weak_ptr<TranslatorChild>& weak) {
  const auto until = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    auto child = weak.lock();
    if (!child) return;
    {
      std::lock_guard lock(child->child_mu);
      if (!child->child) return;
      int status = 0;
      const pid_t r = ::waitpid(*child->child, &status, WNOHANG);
      if (r == *child->child || (r < 0 && errno == ECHILD)) {
        child->child.reset();
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  auto v = json::parse_raw(line);
  if (!v) return std::unexpected(v.error());
  if (auto c = try_form<KeyCmdKey>(*v)) return *c;
  if (auto c = try_form<KeyCmdText>(*v)) return *c;
  if (auto c = try_form<KeyCmdDelay>(*v)) return *c;
  if (auto c = try_form<KeyCmdCommit>(*v)) return *c;
  return std::unexpected(std::string(kKeyCmdMismatch));
}

size_t channel_weight(const KeyCmd& cmd) {
  if (const auto* key = std::get_if<KeyCmdKey>(&cmd)) return key->key.size();
  if (const auto* text = std::get_if<KeyCmdText>(&cmd)) return text->text.size();
  return 0;
}

std::string to_binary_line(const ToBinary& message) {
  return std::visit([](const auto& m) { return json::to_compact(m); }, message);
}

IoResult<TranslatorChildPtr> spawn_translator(const std::string& path, CommandChannel::Sender commands) {
  ignore_sigpipe();
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  platform::OwnedFd in_r(in[0]);
  platform::OwnedFd in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  platform::OwnedFd out_r(out[0]);
  platform::OwnedFd out_w(out[1]);

  SpawnAttrs sa;
  posix_spawn_file_actions_adddup2(&sa.actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out_w.get(), 1);
  // The broker ignores SIGPIPE and its threads may block signals; the child starts with neither.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = platform::environment_snapshot();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = 0;
  const bool search = path.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, path.c_str(), &sa.actions, &sa.attr, argv, envp.data())
                  : ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, argv, envp.data());
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  in_r.reset();
  out_w.reset();

  auto child = std::make_shared<TranslatorChild>();
  child->pid = static_cast<uint32_t>(pid);
  child->child = pid;
  // Writes wait for room with a time limit (send_to_translator), never blocked in write(2).
  (void)platform::set_nonblocking(in_w.get());
  child->stdin_fd = std::move(in_w);
  start_thread("translator stdout reader",
               [fd = std::move(out_r), commands = std::move(commands), weak = std::weak_ptr(child)]() mutable {
                 translator_stdout_reader(fd.get(), std::move(commands));
                 reap_if_exited(weak);
               });
  return child;
}

void translator_stdout_reader(int fd, CommandChannel::Sender commands) {
  std::string buf;
  // Set while the rest of an overlong line is skipped, up to its line feed.
  bool skipping = false;
  NoisePace pace(fd);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view in(chunk, static_cast<size_t>(n));
    if (skipping) {
      size_t lf = in.find('\n');
      if (lf == std::string_view::npos) {
        pace.spend(0, in.size());
        continue;
      }
      skipping = false;
      pace.spend(1, lf);
      in.remove_prefix(lf + 1);
    }
    buf.append(in);
    size_t start = 0;
    for (size_t lf; (lf = buf.find('\n', start)) != std::string::npos; start = lf + 1) {
      std::string_view line = std::string_view(buf).substr(start, lf - start);
      if (line.size() > kMaxCommandLine) {
        report_overlong_line(line);
        pace.spend(1, line.size());
        continue;
      }
      switch (handle_line(line, commands)) {
        case Line::End: return;
        case Line::Noise: pace.spend(1, line.size()); break;
        case Line::Command: break;
      }
    }
    buf.erase(0, start);
    if (buf.size() > kMaxCommandLine) {
      report_overlong_line(buf);
      pace.spend(0, buf.size());  // the line is counted at its end
      buf.clear();
      skipping = true;
    }
  }
  if (!buf.empty()) (void)handle_line(buf, commands);
}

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

void stop_translator(TranslatorChild& child) {
  close_translator_stdin(child);
  std::lock_guard lock(child.child_mu);
  if (!child.child) return;
  const pid_t pid = *child.child;
  const auto until = std::chrono::steady_clock::now() + 500ms;
  bool gone = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      child.child.reset();
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // ECHILD: someone else reaped it; the pid may already name another process.
      gone = errno == ECHILD;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  if (!gone) {
    (void)::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  child.child.reset();
}

std::optional<uint8_t> ctrl_byte(std::string_view rest) {
  if (rest == "space") return uint8_t{0x00};
  if (rest.size() != 1) return std::nullopt;
  const char c = rest[0];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return static_cast<uint8_t>(c & 0x1f);
  switch (c) {
    case '@': return uint8_t{0x00};
    case '[': return uint8_t{0x1b};
    case '\\': return uint8_t{0x1c};
    case ']': return uint8_t{0x1d};
    case '^': return uint8_t{0x1e};
    case '_': return uint8_t{0x1f};
    case '?': return uint8_t{0x7f};
    default: return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> key_bytes(std::string_view key) {
  const std::string_view trimmed = trim_unicode(key);
  const std::string lower = ascii_lower(trimmed);
  for (const auto& k : kNamedKeys)
    if (k.name == lower) return std::vector<uint8_t>(k.bytes.begin(), k.bytes.end());
  std::optional<std::string_view> rest;
  if (lower.starts_with("ctrl+")) rest = std::string_view(lower).substr(5);
  else if (lower.starts_with("c-")) rest = std::string_view(lower).substr(2);
  if (rest) {
    if (auto b = ctrl_byte(*rest)) return std::vector<uint8_t>{*b};
    return std::nullopt;
  }
  if (one_code_point(trimmed)) return std::vector<uint8_t>(trimmed.begin(), trimmed.end());
  return std::nullopt;
}

}  // namespace kiv::broker
