/*
 * Runs keyed operations, remembers which completed, and logs the durable ones as text lines.
 * Opening replays the log into an applied and an in-flight set and cuts the file back to its last
 * whole line; run_once then consults and updates those sets, with a line written on either side of
 * a durable operation. The mutex covers the sets, the file and the running keys but is released
 * while the operation runs, so the running set is what keeps a second caller of the same key out.
 */
#include "kiv/broker/effect_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/duration.hpp"
#include "kiv/base/env.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/private_path.hpp"

namespace kiv::broker {

std::string_view effect_kind_name(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty:
      return "pty";
    case EffectKind::Spool:
      return "spool";
    case EffectKind::Registry:
      return "registry";
    case EffectKind::NetDial:
      return "net-dial";
    case EffectKind::NetSend:
      return "net-send";
  }
  return "pty";
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> tokens_of(std::string_view line, size_t most) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size() && out.size() < most) {
    while (i < line.size() && is_space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing white space leaves i equal to start, and no empty token is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<JournalLine> parse_effect_key(std::string_view line) {
  // Three tokens are enough for either record, so the kind at the end of a PENDING line is not
  // looked at: "PENDING 7 42 spool" gives key (7, 42).
  auto tokens = tokens_of(line, 3);
  if (tokens.size() < 3) return std::nullopt;
  JournalLine out;
  if (tokens[0] == "PENDING") {
    out.record = JournalRecord::Pending;
  } else if (tokens[0] == "DONE") {
    out.record = JournalRecord::Done;
  } else {
    return std::nullopt;
  }
  auto scope = parse_env_u64(tokens[1]);
  auto op_id = parse_env_u64(tokens[2]);
  if (!scope || !op_id) return std::nullopt;
  out.key = EffectKey{*scope, *op_id};
  return out;
}

IoResult<JournalSets> replay_journal(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging should the path be a FIFO with no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return JournalSets{};
    return last_os_error(fmt::format("open {}", path.string()));
  }
  platform::OwnedFd file(fd);
  return replay_journal_fd(file.get(), path);
}

IoResult<JournalSets> replay_journal_fd(int fd, const std::filesystem::path& shown) {
  JournalSets sets;
  std::string content;
  char buf[65536];
  for (;;) {
    // The bytes gathered so far are the next offset, so a read that returns less than asked just
    // continues, and the descriptor's own position is neither used nor moved.
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error(fmt::format("read {} at offset {}", shown.string(), content.size()));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (const size_t valid = utf8_valid_prefix(content); valid != content.size()) {
    return std::unexpected(IoError::invalid_data(
        fmt::format("read {}: stream did not contain valid UTF-8 at offset {}", shown.string(), valid)));
  }

  std::string_view rest = content;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;  // a torn last line is no record
    std::string_view line = rest.substr(0, lf);
    rest = rest.substr(lf + 1);
    // Counted before parsing, so a whole line that is no record still belongs to the part of the
    // file that is kept. "DONE 1 2", LF, "PEND" gives 9 of 13 bytes, and open() cuts the last 4.
    sets.whole_lines += lf + 1;
    auto parsed = parse_effect_key(line);
    if (!parsed) continue;
    if (parsed->record == JournalRecord::Pending) {
      // A PENDING that follows the key's DONE must not reopen it: a key is never in both sets.
      if (!sets.applied.contains(parsed->key)) sets.in_flight.insert(parsed->key);
    } else {
      sets.in_flight.erase(parsed->key);
      sets.applied.insert(parsed->key);
    }
  }
  return sets;
}

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto made = store::create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  }
  // Read access too, for the replay through the same descriptor.
  auto file = store::open_private_file(path, O_RDWR | O_APPEND | O_CREAT);
  if (!file) return std::unexpected(file.error());
  auto sets = replay_journal_fd(file->get(), path);
  if (!sets) return std::unexpected(sets.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return last_os_error(fmt::format("stat {}", path.string()));
  if (static_cast<uint64_t>(st.st_size) > sets->whole_lines &&
      ::ftruncate(file->get(), static_cast<off_t>(sets->whole_lines)) != 0)
    return last_os_error(fmt::format("cut the torn last line of {}", path.string()));
  return std::make_shared<EffectJournal>(std::move(*file), std::move(*sets), path);
}

IoResult<void> EffectJournal::append_line(const std::string& line) {
  std::string out = line + "\n";
  // A cut left over from an earlier failure comes first. If it fails again, nothing is appended
  // and cut_to_ stays set for the next call.
  if (cut_to_) {
    if (::ftruncate(file_.get(), *cut_to_) != 0) return last_os_error("cut a torn line of the effect journal");
    cut_to_.reset();
  }
  // Taken after any leftover cut, so the size is the end of the last whole line and the point to
  // return to if this write breaks off.
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return last_os_error("stat effect journal");
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(file_.get(), out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto failed = last_os_error("write effect journal");
      // With 5 bytes of a line written at size 90, the file is cut back to 90; if that fails too,
      // cut_to_ keeps 90. The write's error was captured before, as ftruncate may overwrite errno.
      if (off > 0 && ::ftruncate(file_.get(), st.st_size) != 0) cut_to_ = st.st_size;
      return failed;
    }
    off += static_cast<size_t>(n);
  }
  if (::fdatasync(file_.get()) != 0) return last_os_error("sync effect journal");
  return {};
}

IoResult<RunOutcome> EffectJournal::run_once(uint64_t scope, uint64_t op_id, EffectKind kind, Operation op,
                                             std::chrono::milliseconds wait) {
  const bool durable = effect_kind_is_durable(kind);
  const EffectKey key{scope, op_id};
  {
    std::unique_lock lock(mu_);
    // Fixed once for the whole wait: ends of other keys' runs also wake this thread, and must not
    // extend its time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (running_.contains(key)) {
      // The key is looked up again after a timeout, because its run may have ended just at the
      // deadline; the request then goes on instead of failing.
      if (run_ended_.wait_until(lock, deadline) == std::cv_status::timeout && running_.contains(key)) {
        return std::unexpected(
            IoError{IoKind::TimedOut,
                    fmt::format("the operation under op_id {} was still running after {}", op_id, duration_text(wait)),
                    {}});
      }
    }
    if (sets_.applied.contains(key)) return RunOutcome::AlreadyApplied;
    if (durable) {
      // The PENDING line must be on the device before the operation starts. When it fails, the
      // sets are untouched and the operation does not run, so a later request can try again.
      if (auto r = append_line(fmt::format("PENDING {} {} {}", scope, op_id, effect_kind_name(kind))); !r) {
        return std::unexpected(r.error());
      }
    }
    sets_.in_flight.insert(key);
    running_.insert(key);
  }
  // The key stops running however the operation ends, a throw included, so its waiters go on.
  struct RunEnds {
    EffectJournal& journal;
    EffectKey key;
    ~RunEnds() {
      std::lock_guard lock(journal.mu_);
      journal.running_.erase(key);
      journal.run_ended_.notify_all();
    }
  };
  std::optional<IoError> unrecorded;
  {
    // Declared before the lock below, so it is destroyed after it: the destructor takes mu_ itself
    // and would otherwise lock it twice. Waiters are thus let go only once the applied set is
    // updated, and then see AlreadyApplied.
    RunEnds ends{*this, key};
    auto result = op();
    std::lock_guard lock(mu_);
    // A failed operation leaves its key in flight but not applied, and the next request for it
    // runs the operation again.
    if (!result) return std::unexpected(result.error());
    if (durable) {
      if (auto r = append_line(fmt::format("DONE {} {}", scope, op_id)); !r) unrecorded = r.error();
    }
    // Done whatever the file says: a client told "error" for an effect that took place would run it again.
    sets_.in_flight.erase(key);
    sets_.applied.insert(key);
  }
  // Reported outside the block, with the lock released and the waiters already woken, so writing
  // the message delays neither.
  if (unrecorded) {
    diag_line(
        fmt::format("EFFECT_JOURNAL_UNRECORDED: {}: DONE {} {} not written: {} \u2014 the operation ran; "
                    "done for this broker's life, run again after a restart",
                    shown_.string(), scope, op_id, unrecorded->message));
  }
  return RunOutcome::AppliedNow;
}

bool EffectJournal::is_applied(EffectKey key) {
  std::lock_guard lock(mu_);
  return sets_.applied.contains(key);
}

bool EffectJournal::is_in_flight(EffectKey key) {
  std::lock_guard lock(mu_);
  return sets_.in_flight.contains(key);
}

}  // namespace kiv::broker
