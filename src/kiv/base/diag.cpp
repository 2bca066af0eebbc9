#include "kiv/base/diag.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kiv/base/env.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv {

namespace {

// How fd 2 is written without waiting on it. fd 2's own flags are shared with whoever handed it over, so a
// pipe or terminal gets a non-blocking description of its own.
enum class Way {
  Plain,   // a file or /dev/null: a write that does not wait on a reader
  Socket,  // MSG_DONTWAIT
  Own,     // the pipe or terminal opened anew, non-blocking
  Polled,  // a pipe or terminal that could not be opened anew: written only when it has room, PIPE_BUF at a time
};

// Where fd 2 leads and what is owed to it; guarded by `mu`, which is held only for writes that do not wait.
struct Stderr {
  std::mutex mu;
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  Way way = Way::Plain;
  int own = -1;
  // What a pipe took only part of: the rest of one line, finished before another line starts.
  std::string tail;
  uint64_t held = 0;  // lines it took nothing of since the last one it took
};

Stderr& stderr_state() {
  static auto* s = new Stderr;  // lives on past exit, for threads still writing then
  return *s;
}

// Follows fd 2 to what it leads to now (tests and callers may point it elsewhere).
void follow(Stderr& s, const struct stat& st) {
  if (s.known && s.dev == st.st_dev && s.ino == st.st_ino) return;
  if (s.own >= 0) ::close(s.own);
  s.own = -1;
  // What the old one missed is its own: the new one is told only of lines it misses itself.
  s.tail.clear();
  s.held = 0;
  s.known = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  if (S_ISSOCK(st.st_mode)) {
    s.way = Way::Socket;
  } else if (S_ISFIFO(st.st_mode) || ::isatty(STDERR_FILENO)) {
    s.own = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    s.way = s.own >= 0 ? Way::Own : Way::Polled;
  } else {
    s.way = Way::Plain;
  }
}

// One write that waits for nothing: the bytes taken (0 when none could be), or -1 on an error.
ssize_t write_once(const Stderr& s, std::string_view bytes) {
  for (;;) {
    ssize_t n = 0;
    switch (s.way) {
      case Way::Plain: n = ::write(STDERR_FILENO, bytes.data(), bytes.size()); break;
      case Way::Socket: n = ::send(STDERR_FILENO, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); break;
      case Way::Own: n = ::write(s.own, bytes.data(), bytes.size()); break;
      case Way::Polled: {
        // A pipe with room takes PIPE_BUF bytes without waiting.
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return 0;
        n = ::write(STDERR_FILENO, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
        break;
      }
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Writes as much of `bytes` as goes without waiting; how much went.
size_t write_now(const Stderr& s, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = write_once(s, bytes.substr(off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  return off;
}

}  // namespace

void diag_line(std::string_view line) {
  Stderr& s = stderr_state();
  std::lock_guard lock(s.mu);
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  follow(s, st);
  if (!s.tail.empty()) {
    s.tail.erase(0, write_now(s, s.tail));
    if (!s.tail.empty()) {
      ++s.held;
      return;
    }
  }
  std::string out(line);
  if (s.held > 0) out += fmt::format(" ({} more not shown)", s.held);
  out.push_back('\n');
  const size_t went = write_now(s, out);
  if (went == 0) {
    ++s.held;
    return;
  }
  s.held = 0;
  s.tail.assign(out, went);
}

bool diag_due(std::string_view subject, std::chrono::steady_clock::time_point now) {
  constexpr auto kEvery = std::chrono::seconds(1);
  constexpr size_t kKept = 1024;
  static std::mutex mu;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last;
  std::lock_guard lock(mu);
  if (last.size() >= kKept) std::erase_if(last, [&](const auto& entry) { return now - entry.second >= kEvery; });
  auto [at, fresh] = last.try_emplace(std::string(subject), now);
  if (fresh) return true;
  if (now - at->second < kEvery) return false;
  at->second = now;
  return true;
}

void diag_line_limited(std::string_view subject, std::string_view line) {
  if (diag_due(subject)) diag_line(line);
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string short_id(std::string_view id) {
  return std::string(utf8_prefix(id, 8)) + "\u2026";
}

bool wedge_trace_enabled() {
  static const bool enabled = env_get_os("KIV_WEDGE_TRACE").has_value();
  return enabled;
}

}  // namespace kiv
