/*
 * Reports on scenarios while they are still running, through a board of atomics shared between
 * threads. Workers mark a slot with started() and clear it with finished(); the SlowWatch thread
 * scans the slots and writes one line for a scenario past its limit. On a fatal signal the handler
 * finds the armed board through a global and calls dump(), which writes straight to file
 * descriptors. The board must outlive the watch that refers to it, and code reached from dump()
 * must neither allocate nor lock.
 */
#include "scenarios/harness_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/utf8.hpp"

namespace kiv::scenarios {

namespace {

// RunBoard::saved_ holds the previous action for entry k at index k, so its five elements must
// keep pace with this list.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

// Escapes text into a JSON string body, handing the pieces to put(string_view). Allocates nothing itself, so
// it is async-signal-safe whenever put is.
template <class Put>
void json_escape(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      // A valid sequence stays in the plain run. Otherwise one byte is replaced and scanning
      // resumes at the next, so the bytes FF 41 give U+FFFD and then A.
      if (len > 1 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
        i += len;
        continue;
      }
      put(text.substr(plain, i - plain));
      put("\uFFFD");
      plain = ++i;
      continue;
    }
    char esc[6] = {'\\', 0, 0, 0, 0, 0};
    size_t esc_len = 2;
    switch (c) {
      case '"': esc[1] = '"'; break;
      case '\\': esc[1] = '\\'; break;
      case '\n': esc[1] = 'n'; break;
      case '\r': esc[1] = 'r'; break;
      case '\t': esc[1] = 't'; break;
      default:
        if (c >= 0x20 && c != 0x7f) {
          ++i;
          continue;
        }
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = kHex[c >> 4];
        esc[5] = kHex[c & 0xf];
        esc_len = 6;
    }
    put(text.substr(plain, i - plain));
    put(std::string_view(esc, esc_len));
    plain = ++i;
  }
  put(text.substr(plain));
}

// The longest prefix of `chunk` that does not end inside a UTF-8 sequence, when more text follows it.
size_t whole_sequences(std::string_view chunk) {
  // Three bytes back are enough, as a sequence has at most three continuation bytes. For a chunk
  // ending in E2 82, back reaches 2 at the lead E2, whose length 3 exceeds 2, so both bytes are
  // held back.
  for (size_t back = 1; back <= 3 && back <= chunk.size(); ++back) {
    const auto c = static_cast<unsigned char>(chunk[chunk.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back for the lead
    const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    return len > back ? chunk.size() - back : chunk.size();
  }
  return chunk.size();
}

// A small buffered writer for the signal handler: write(2) only, no allocation.
class SafeOut {
 public:
  explicit SafeOut(int fd) : fd_(fd) {}
  ~SafeOut() { flush(); }

  void put(std::string_view text) {
    while (!text.empty()) {
      if (len_ == sizeof buf_) flush();
      const size_t n = std::min(text.size(), sizeof buf_ - len_);
      std::copy_n(text.data(), n, buf_ + len_);
      len_ += n;
      text.remove_prefix(n);
    }
  }
  void put_json(std::string_view text) {
    json_escape(text, [this](std::string_view piece) { put(piece); });
  }
  void put_number(uint64_t n) {
    char digits[20];
    size_t k = sizeof digits;
    do digits[--k] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    put(std::string_view(digits + k, sizeof digits - k));
  }
  void flush() {
    size_t off = 0;
    while (off < len_) {
      ssize_t n = ::write(fd_, buf_ + off, len_ - off);
      if (n < 0 && errno == EINTR) continue;
      // A failed write drops the rest of the buffer; len_ is still reset below, so put() finds
      // room again and cannot spin.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[1024];
  size_t len_ = 0;
};

// The handler gets only a signal number, so it finds the board here. g_dumping is never reset: one
// report at most is started, and a different fatal signal raised inside dump() goes straight to
// raise() instead of recursing.
std::atomic<const RunBoard*> g_armed{nullptr};
std::atomic<bool> g_dumping{false};

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  const RunBoard* board = g_armed.load(std::memory_order_acquire);
  if (board && !g_dumping.exchange(true)) board->dump(sig);
  errno = saved_errno;
  // The action is back to the default (SA_RESETHAND): the process now dies of this signal, as it would have.
  ::raise(sig);
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  json_escape(text, [&](std::string_view piece) { out.append(piece); });
  return out + "\"";
}

std::string describe_duration(std::chrono::milliseconds d) {
  // Only whole seconds are shortened: 60000 ms reads "60 seconds", while 1500 ms stays "1500
  // milliseconds".
  const auto ms = d.count();
  if (ms % 1000 != 0) return fmt::format("{} milliseconds", ms);
  return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
}

// A scenario's index is its position in chosen, which is only viewed, so that array must outlive
// the board.
RunBoard::RunBoard(std::span<const Scenario* const> chosen, size_t workers, BoardOutput out)
    : chosen_(chosen),
      workers_(workers),
      out_(out),
      slots_(new std::atomic<size_t>[workers]),
      from_(new std::atomic<uint64_t>[chosen.size()]),
      started_ns_(new std::atomic<int64_t>[chosen.size()]) {
  for (size_t w = 0; w < workers; ++w) slots_[w].store(kIdle);
  for (size_t i = 0; i < chosen.size(); ++i) {
    from_[i].store(0);
    started_ns_[i].store(0);
  }
}

RunBoard::~RunBoard() { disarm(); }

void RunBoard::arm() {
  const RunBoard* none = nullptr;
  // The board is published before the handlers are installed, so a handler that fires finds it.
  if (!g_armed.compare_exchange_strong(none, this)) kiv::broken_invariant("a second scenario run armed its board");
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER leaves the signal unblocked, so raise() takes effect inside the handler; SA_ONSTACK
  // uses the thread's AltStack if it has one.
  action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  for (size_t k = 0; k < std::size(kFatalSignals); ++k) ::sigaction(kFatalSignals[k], &action, &saved_[k]);
  armed_ = true;
}

void RunBoard::disarm() {
  // Makes the destructor's call a no-op after an explicit disarm(), so actions installed since
  // then are not overwritten.
  if (!armed_) return;
  for (size_t k = 0; k < std::size(kFatalSignals); ++k) ::sigaction(kFatalSignals[k], &saved_[k], nullptr);
  g_armed.store(nullptr, std::memory_order_release);
  armed_ = false;
}

// The slot is stored last, with release order: a reader that gets the index from running()
// therefore also sees that scenario's offset and start time.
void RunBoard::started(size_t worker, size_t index, uint64_t capture_from) {
  from_[index].store(capture_from, std::memory_order_relaxed);
  started_ns_[index].store(steady_ns(), std::memory_order_relaxed);
  slots_[worker].store(index, std::memory_order_release);
}

void RunBoard::finished(size_t worker) { slots_[worker].store(kIdle, std::memory_order_release); }

std::chrono::steady_clock::time_point RunBoard::started_at(size_t index) const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(started_ns_[index].load()));
}

void RunBoard::dump(int sig) const {
  // From here on whatever the process writes (a sanitizer, the runtime) reaches the real stdout and stderr.
  if (out_.saved_out >= 0) ::dup2(out_.saved_out, STDOUT_FILENO);
  if (out_.saved_err >= 0) ::dup2(out_.saved_err, STDERR_FILENO);

  // UINT64_MAX stands for no running scenario; `to` then stays 0 and the output section is
  // skipped. With running scenarios that began at offsets 900 and 400, reading starts at 400.
  uint64_t from = UINT64_MAX;
  for (size_t w = 0; w < workers_; ++w)
    if (size_t i = running(w); i != kIdle) from = std::min(from, from_[i].load(std::memory_order_relaxed));
  uint64_t to = 0;
  struct stat st {};
  if (out_.capture_fd >= 0 && from != UINT64_MAX && ::fstat(out_.capture_fd, &st) == 0)
    to = static_cast<uint64_t>(st.st_size);

  SafeOut out(out_.report_fd);
  const bool json = out_.format == Format::Json;
  out.put(json ? R"({"type":"suite","event":"crashed","signal":")" : "\nfatal signal ");
  out.put(signal_name(sig));
  out.put(json ? R"(","running":[)" : " while running: ");
  bool first = true;
  for (size_t w = 0; w < workers_; ++w) {
    const size_t i = running(w);
    if (i == kIdle) continue;
    if (!first) out.put(json ? "," : ", ");
    first = false;
    if (json) out.put("\"");
    if (json) out.put_json(chosen_[i]->name);
    else out.put(chosen_[i]->name);
    if (json) out.put("\"");
  }
  if (first && !json) out.put("no scenario");
  out.put(json ? "]" : "\n");

  if (to > from) {
    out.put(json ? R"(,"output":")" : "captured output:\n");
    char buf[4096];
    size_t carried = 0;
    bool ends_in_newline = false;
    // Each round appends to the bytes carried over from the one before. For 5000 bytes of output,
    // the first read takes 4096; if the last two begin an unfinished character, 4094 are written,
    // the two move to the front and the remaining 904 are read in after them.
    for (uint64_t at = from; at < to || carried > 0;) {
      ssize_t n = at < to ? ::pread(out_.capture_fd, buf + carried,
                                    std::min<uint64_t>(sizeof buf - carried, to - at), static_cast<off_t>(at))
                          : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) n = 0;
      at += static_cast<uint64_t>(n);
      std::string_view chunk(buf, carried + static_cast<size_t>(n));
      // End of file or a read error also counts as last, so a partial sequence still carried is
      // written out rather than dropped.
      const bool last = n == 0 || at >= to;
      const size_t whole = last ? chunk.size() : whole_sequences(chunk);
      if (json) out.put_json(chunk.substr(0, whole));
      else out.put(chunk.substr(0, whole));
      if (whole > 0) ends_in_newline = chunk[whole - 1] == '\n';
      carried = chunk.size() - whole;
      std::copy_n(buf + whole, carried, buf);
      if (last) break;
    }
    if (json) out.put("\"");
    else if (!ends_in_newline) out.put("\n");
  }
  if (json) out.put("}\n");
}

// sigaltstack() acts on the calling thread, so the object must be built and destroyed on the
// thread it serves.
AltStack::AltStack() {
  constexpr size_t kSize = 256 * 1024;
  stack_.reset(new char[kSize]);
  stack_t mine{};
  mine.ss_sp = stack_.get();
  mine.ss_size = kSize;
  installed_ = ::sigaltstack(&mine, &previous_) == 0;
}

AltStack::~AltStack() {
  if (!installed_) return;
  // Hand back the stack the thread had: a sanitizer frees the one it installed when the thread ends.
  if (previous_.ss_flags & SS_DISABLE) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  } else {
    ::sigaltstack(&previous_, nullptr);
  }
}

SlowWatch::SlowWatch(const RunBoard& board, size_t scenarios, std::chrono::milliseconds after, Format format,
                     std::function<void(std::string_view)> write)
    : board_(board), after_(after), format_(format), write_(std::move(write)) {
  // Started in the body, once the other members are initialised. The count is copied into the
  // closure because the constructor may have returned before the thread uses it.
  thread_ = std::thread([this, scenarios] { run_guarded("slow scenario watch", [&] { loop(scenarios); }); });
}

SlowWatch::~SlowWatch() {
  {
    // Setting the flag under the lock keeps the notification from falling between the loop's check
    // of stop_ and its sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SlowWatch::loop(size_t scenarios) {
  // Indexed like the board's scenarios, so the count passed in must cover every index a slot can
  // hold.
  std::vector<bool> warned(scenarios);
  const std::string over = describe_duration(after_);
  std::unique_lock lock(mu_);
  // A scenario that starts after `now` cannot be due before now + after_, so that is the latest next look.
  auto next = std::chrono::steady_clock::now() + after_;
  while (!cv_.wait_until(lock, next, [&] { return stop_; })) {
    const auto now = std::chrono::steady_clock::now();
    next = now + after_;
    for (size_t w = 0; w < board_.workers(); ++w) {
      const size_t i = board_.running(w);
      if (i == RunBoard::kIdle || warned[i]) continue;
      // Start times are kept per scenario, not per worker, so this one stays right even if the
      // worker has moved on. With a limit of 60 s, a scenario started at 10 s and seen at 60 s
      // moves the next look from 120 s to 70 s.
      const auto due = board_.started_at(i) + after_;
      if (due > now) {
        next = std::min(next, due);
        continue;
      }
      warned[i] = true;
      const auto name = board_.scenario(i).name;
      write_(format_ == Format::Json
                 ? fmt::format(R"({{"type":"scenario","event":"timeout","name":{}}})"
                               "\n",
                               json_string(name))
                 : fmt::format("scenario {} has been running for over {}\n", name, over));
    }
  }
}

}  // namespace kiv::scenarios
