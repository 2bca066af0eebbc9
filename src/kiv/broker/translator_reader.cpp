// A translation binary's stdout reader: its lines as commands into the command channel, at the channel's pace,
// and the lines that give none at a pace of their own.
#include "kiv/broker/translation.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/broker/echo.hpp"

namespace kiv::broker {

namespace {

using namespace std::chrono_literals;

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

}  // namespace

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

}  // namespace kiv::broker
