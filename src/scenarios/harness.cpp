/*
 * Turns a command line into a scenario run and an exit status. harness_main parses the options and
 * keeps a duplicate of the real stdout for the report; run_harness then either lists the selected
 * scenarios or runs them and writes the summary. Worker threads take scenarios from a shared
 * atomic index and store each outcome at that scenario's own position, so outcomes need no lock,
 * while report text goes through a mutex. Output capture replaces the whole process's stdout and
 * stderr, so it starts before the workers and stops after they are joined.
 */
#include "scenarios/harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "scenarios/check.hpp"
#include "scenarios/harness_watch.hpp"

namespace kiv::scenarios {

namespace {

// One option of the command line, with its line of the usage text: its names ("-h", "--help"), what the usage
// calls its value (empty for a flag, which takes none) and what it does to the options. `apply` answers false
// with `error` set when it refuses the value.
struct OptionEntry {
  std::array<std::string_view, 2> names;  // the second may be empty
  std::string_view value;
  std::string_view usage;
  // A plain function pointer is enough because no entry captures anything, and it lets the table
  // be constexpr.
  bool (*apply)(Options& o, const std::string& value, std::string& error);
};

// The member is a template argument, so each flag gets its own function with the signature `apply`
// expects.
template <bool Options::*Flag>
bool set_flag(Options& o, const std::string&, std::string&) {
  o.*Flag = true;
  return true;
}

bool set_threads(Options& o, const std::string& value, std::string& error) {
  auto n = parse_env_u64(value);
  // Zero would leave no worker, and the upper bound keeps the narrowing to 32 bits below lossless:
  // 1 and 1024 pass, 0 and 1025 are refused.
  if (!n || *n == 0 || *n > 1024) {
    error = fmt::format("--test-threads: not a thread count: {}", value);
    return false;
  }
  o.threads = static_cast<uint32_t>(*n);
  return true;
}

bool set_format(Options& o, const std::string& value, std::string& error) {
  if (value == "pretty") o.format = Format::Pretty;
  else if (value == "terse") o.format = Format::Terse;
  else if (value == "json") o.format = Format::Json;
  else {
    error = fmt::format("--format: unknown format: {}", value);
    return false;
  }
  return true;
}

// In the order of the usage text.
constexpr OptionEntry kOptions[] = {
    {{"--exact"}, "", "filters and skips match whole names", set_flag<&Options::exact>},
    {{"--skip"}, "FILTER", "leave out the scenarios FILTER matches (repeatable)",
     [](Options& o, const std::string& v, std::string&) {
       o.skips.push_back(v);
       return true;
     }},
    {{"--list"}, "", "list the scenarios instead of running them", set_flag<&Options::list>},
    {{"--test-threads"}, "N", "run N scenarios at a time (default: all at once)", set_threads},
    {{"--format"}, "FORMAT", "pretty, terse or json", set_format},
    {{"-q"}, "", "the terse format",
     [](Options& o, const std::string&, std::string&) {
       // Writes the same field as --format, so the later of the two wins: "--format json -q" ends
       // up terse.
       o.format = Format::Terse;
       return true;
     }},
    {{"--nocapture"}, "", "let the scenarios' output through instead of capturing it", set_flag<&Options::nocapture>},
    {{"-h", "--help"}, "", "print this text", set_flag<&Options::help>},
};

// What -h prints, and what follows the error of a bad command line.
std::string usage_text() {
  std::string out =
      "usage: kiv-scenarios [OPTION...] [FILTER...] [-- FILTER...]\n"
      "  FILTER             run the scenarios whose names contain FILTER (all when none is given)\n";
  for (const auto& e : kOptions) {
    std::string left(e.names[0]);
    if (!e.names[1].empty()) left += fmt::format(", {}", e.names[1]);
    if (!e.value.empty()) left += fmt::format(" {}", e.value);
    // Pads the option to 19 columns to line up with the FILTER line; "--test-threads N" has 16
    // characters and gets three more spaces.
    out += fmt::format("  {:<19}{}\n", left, e.usage);
  }
  return out + "An option's value may also follow it as --option=VALUE; every argument after -- is a filter.\n";
}

const OptionEntry* find_option(std::string_view name) {
  for (const auto& e : kOptions)
    if (e.names[0] == name || e.names[1] == name) return &e;
  return nullptr;
}

// Applies the option args[i] (an argument starting with '-', not "--"), moving i past a value it takes from
// the next argument; false with `error` set when it is refused.
bool apply_option(std::span<const std::string> args, size_t& i, Options& o, std::string& error) {
  const std::string& arg = args[i];
  std::string_view name = arg;
  std::optional<std::string> attached;  // the value of "--name=value"
  // Only long options are split, at the first equals sign: "--skip=a=b" gives the name --skip and
  // the value "a=b", while "-q=x" is looked up whole and is unknown.
  if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
    name = std::string_view(arg).substr(0, eq);
    attached = arg.substr(eq + 1);
  }
  // An empty name would equal the unused second name of a one-name option, so it is kept away from
  // the lookup.
  const OptionEntry* e = name.empty() ? nullptr : find_option(name);
  if (e == nullptr) {
    error = fmt::format("unknown option: {}", arg);
    return false;
  }
  if (e->value.empty()) {
    // Tests for presence, not content, so "--exact=" is refused as well.
    if (attached) {
      error = fmt::format("{} takes no value", name);
      return false;
    }
    return e->apply(o, {}, error);
  }
  if (!attached) {
    if (i + 1 >= args.size()) {
      error = fmt::format("{} needs a value", name);
      return false;
    }
    // The next argument is taken whatever it looks like: "--skip --list" skips names containing
    // "--list". Since `i` is a reference, the caller's loop moves past the value too.
    attached = args[++i];
  }
  return e->apply(o, *attached, error);
}

// Writes straight to the descriptor, bypassing the stdio buffers that capturing redirects. An
// error ends the write silently, as there is nowhere left to report it.
void write_fd(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool matches(const Options& o, std::string_view filter, std::string_view name) {
  return o.exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// Sends the process's stdout and stderr to an unnamed file while scenarios run.
class Capture {
 public:
  bool start() {
    // Text buffered earlier belongs to the real output, so it is flushed before the descriptors
    // change.
    std::fflush(stdout);
    std::fflush(stderr);
    std::string dir = env_get_nonempty("TMPDIR").value_or("/tmp");
    // O_APPEND makes every write land at the end, whichever thread makes it. Not every file system
    // supports O_TMPFILE; the fallback creates a named file and unlinks it at once, so neither way
    // leaves a file behind.
    file_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (file_ < 0) {
      std::string templ = dir + "/kiv-scenarios-out-XXXXXX";
      file_ = ::mkostemp(templ.data(), O_APPEND | O_CLOEXEC);
      if (file_ < 0) return false;
      ::unlink(templ.c_str());
    }
    // The saved copies are numbered from 3 up, clear of the standard descriptors, and close on
    // exec. The descriptors dup2 sets do not, so what child processes print is captured as well.
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(file_, STDOUT_FILENO);
    ::dup2(file_, STDERR_FILENO);
    return true;
  }

  int file() const { return file_; }
  int saved_out() const { return saved_out_; }
  int saved_err() const { return saved_err_; }

  // The file only grows at its end, so its size is the position where the next write will land.
  uint64_t offset() const {
    struct stat st {};
    return ::fstat(file_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // Reads by position, without moving the file offset. An empty or reversed range gives an empty
  // text, and a short read trims the result to what was got.
  std::string read(uint64_t from, uint64_t to) const {
    std::string out(to > from ? to - from : 0, '\0');
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(file_, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  void stop() {
    // The flush must come before the restore, so that text still buffered goes into the capture
    // file and not to the real output.
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) ::dup2(saved_out_, STDOUT_FILENO);
    if (saved_err_ >= 0) ::dup2(saved_err_, STDERR_FILENO);
    for (int* fd : {&saved_out_, &saved_err_, &file_}) {
      // Descriptors are set to -1 once closed, so the destructor's call after an explicit stop
      // restores and closes nothing.
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  ~Capture() { stop(); }

 private:
  int file_ = -1;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

enum class Verdict { Ok, Failed, Ignored };

struct Outcome {
  // run_slot changes this only for an ignored or a failed scenario; a pass keeps the default.
  Verdict verdict = Verdict::Ok;
  std::string report;  // why it failed
  std::string output;  // what the process wrote while it ran (when captured)
};

// An empty result means the scenario passed, so every catch branch must return some text. That is
// why a failure with an empty report becomes "explicit failure". ScenarioFailure has no base class
// and needs its own handler.
std::string run_one(const Scenario& s) {
  try {
    s.run();
    return {};
  } catch (const ScenarioFailure& f) {
    return f.report.empty() ? std::string("explicit failure") : f.report;
  } catch (const BrokenInvariant& b) {
    return fmt::format("broken invariant: {}", b.message());
  } catch (const std::exception& e) {
    return fmt::format("unexpected exception: {}", e.what());
  } catch (...) {
    return "unexpected exception";
  }
}

std::string_view verdict_word(Verdict v) {
  switch (v) {
    case Verdict::Ok: return "ok";
    case Verdict::Failed: return "failed";
    case Verdict::Ignored: return "ignored";
  }
  return "failed";
}

std::string verdict_line(const Options& o, const Scenario& s, const Outcome& r) {
  switch (o.format) {
    case Format::Pretty:
      return fmt::format("scenario {} ... {}\n", s.name,
                         r.verdict == Verdict::Failed ? "FAILED" : verdict_word(r.verdict));
    case Format::Terse:
      // The marks carry no line feed and build up one row, which write_summary ends.
      return r.verdict == Verdict::Ok ? "." : r.verdict == Verdict::Failed ? "F" : "i";
    case Format::Json: {
      // Doubled braces are how fmt writes a single one. The object stays open so that a failure
      // can add its report and output before the closing brace.
      std::string line = fmt::format(R"({{"type":"scenario","event":"{}","name":{})", verdict_word(r.verdict),
                                     json_string(s.name));
      if (r.verdict == Verdict::Failed) {
        line += fmt::format(R"(,"report":{})", json_string(r.report));
        if (!r.output.empty()) line += fmt::format(R"(,"output":{})", json_string(r.output));
      }
      return line + "}\n";
    }
  }
  return {};
}

int list_table(std::span<const Scenario> table, const Options& o, int fd) {
  size_t n = 0;
  for (const auto& s : table) {
    // Ignored scenarios are listed too; only the filters and skips decide.
    if (!selected(o, s.name)) continue;
    ++n;
    const auto& p = s.source;
    if (o.format == Format::Json) {
      write_fd(fd, fmt::format(R"({{"type":"scenario","event":"discovered","name":{},"source_path":{},)"
                               R"("start_line":{},"start_col":{},"end_line":{},"end_col":{},)"
                               R"("ignored":{},"should_fail":{},"kind":"daemon-integration"}})"
                               "\n",
                               json_string(s.name), json_string(p.file), p.start_line, p.start_col, p.end_line,
                               p.end_col, s.ignored, s.should_fail));
    } else if (o.format == Format::Terse) {
      write_fd(fd, fmt::format("{}: scenario\n", s.name));
    } else {
      write_fd(fd, fmt::format("{}: scenario ({}:{}:{}-{}:{})\n", s.name, p.file, p.start_line, p.start_col,
                               p.end_line, p.end_col));
    }
  }
  // The count is for readers of the pretty format alone; the other formats keep to one line per
  // scenario.
  if (o.format == Format::Pretty) write_fd(fd, fmt::format("\n{} scenario{}\n", n, n == 1 ? "" : "s"));
  return 0;
}

}  // namespace

std::optional<Options> parse_options(std::span<const std::string> args, std::string& error) {
  Options o;
  bool only_filters = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first "--" makes everything after it a filter, even another "--": the arguments wan, --,
    // -x give the filters "wan" and "-x". A lone "-" before it is handled as an option and refused
    // as unknown.
    if (only_filters || !arg.starts_with('-')) {
      o.filters.push_back(arg);
    } else if (arg == "--") {
      only_filters = true;
    } else if (!apply_option(args, i, o, error)) {
      return std::nullopt;
    }
  }
  return o;
}

bool selected(const Options& o, std::string_view name) {
  bool in = o.filters.empty() ||
            std::ranges::any_of(o.filters, [&](const std::string& f) { return matches(o, f, name); });
  // Skips win over filters: with the filter "wan" and the skip "spool", wan_push is selected and
  // wan_spool is not.
  return in && std::ranges::none_of(o.skips, [&](const std::string& f) { return matches(o, f, name); });
}

namespace {

// What the scenario workers share while the chosen scenarios run: each worker takes the next one not yet taken.
struct Run {
  // The references point at run_chosen's parameters and locals, so the workers have to be joined
  // before that function leaves the block that holds this Run.
  const Options& o;
  std::span<const Scenario* const> chosen;
  // Sized before the workers start and never resized; each worker writes only the element whose
  // index it took.
  std::vector<Outcome>& outcomes;
  Capture& capture;
  bool capturing;
  RunBoard& board;
  std::function<void(std::string_view)> report;
  std::atomic<size_t> next{0};
};

void run_slot(Run& run, size_t slot) {
  AltStack alt_stack;
  // fetch_add gives each index to one worker. With three scenarios and two workers, 0, 1 and 2 are
  // run, and the values 3 and 4 end the two loops.
  for (size_t i; (i = run.next.fetch_add(1)) < run.chosen.size();) {
    const Scenario& s = *run.chosen[i];
    Outcome& r = run.outcomes[i];
    if (s.ignored) {
      r.verdict = Verdict::Ignored;
    } else {
      // Marks where this scenario's output begins. The file is shared, so the range read after a
      // failure also holds what scenarios running at the same time wrote.
      const uint64_t from = run.capturing ? run.capture.offset() : 0;
      run.board.started(slot, i, from);
      std::string failure = run_one(s);
      run.board.finished(slot);
      const bool failed = !failure.empty();
      // The two flags must agree: a failure that was expected counts as ok, and so does a pass
      // when none was expected. A pass that should have failed has no report of its own and gets a
      // fixed one.
      if (failed != s.should_fail) {
        r.verdict = Verdict::Failed;
        r.report = failed ? std::move(failure) : "the scenario passed but was expected to fail";
        if (run.capturing) r.output = run.capture.read(from, run.capture.offset());
      }
    }
    run.report(verdict_line(run.o, s, r));
  }
}

// Runs the chosen scenarios on the option's threads (by default every one at once: they mostly wait on sockets
// and files), their output captured unless --nocapture; writes each verdict to `fd` as it comes.
std::vector<Outcome> run_chosen(std::span<const Scenario* const> chosen, const Options& o, int fd) {
  std::vector<Outcome> outcomes(chosen.size());
  Capture capture;
  // The capture is started only when it is wanted and something will run. If no file can be
  // opened, the scenarios still run, with their output let through.
  const bool capturing = !o.nocapture && !chosen.empty() && capture.start();
  std::mutex report_mu;
  auto report = [&](std::string_view text) {
    // write_fd may need several writes for one text; the lock keeps verdicts from different
    // workers from mixing.
    std::lock_guard lock(report_mu);
    write_fd(fd, text);
  };
  const size_t wanted = o.threads.value_or(static_cast<uint32_t>(chosen.size()));
  // More threads than scenarios would find nothing to do: 8 wanted for 5 scenarios gives 5. With
  // none chosen the result is 1, and the inner max keeps the upper limit from falling below the
  // lower, which clamp requires.
  const auto threads = static_cast<uint32_t>(std::clamp<size_t>(wanted, 1, std::max<size_t>(1, chosen.size())));
  // Built after the capture has started, because the descriptors passed here are -1 until then.
  RunBoard board(chosen, threads,
                 BoardOutput{fd, o.format, capturing ? capture.file() : -1, capture.saved_out(), capture.saved_err()});
  if (!chosen.empty()) board.arm();
  {
    Run run{o, chosen, outcomes, capture, capturing, board, report};
    // Declared after `run`, so it is destroyed first, at the end of this block and before the
    // board is disarmed.
    std::optional<SlowWatch> watch;
    if (!chosen.empty()) watch.emplace(board, chosen.size(), o.slow_after, o.format, report);
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread works as slot 0: four threads means three new ones.
    for (uint32_t t = 1; t < threads; ++t)
      pool.emplace_back([&, t] { run_guarded("scenario worker", [&] { run_slot(run, t); }); });
    run_guarded("scenario worker", [&] { run_slot(run, 0); });
    // Destroying a thread that is still joinable would terminate the process.
    for (auto& t : pool) t.join();
  }
  // Comes before the capture stops, while the descriptors handed to the board are still open.
  board.disarm();
  if (capturing) capture.stop();
  return outcomes;
}

// The terse format has no opening line.
void write_start(int fd, const Options& o, size_t chosen) {
  if (o.format == Format::Pretty)
    write_fd(fd, fmt::format("\nrunning {} scenario{}\n", chosen, chosen == 1 ? "" : "s"));
  else if (o.format == Format::Json)
    write_fd(fd, fmt::format(R"({{"type":"suite","event":"started","scenario_count":{}}})"
                             "\n",
                             chosen));
}

// The failure reports and the closing count; returns how many failed.
size_t write_summary(int fd, const Options& o, std::span<const Scenario* const> chosen,
                     const std::vector<Outcome>& outcomes) {
  size_t passed = 0, failed = 0, ignored = 0;
  for (const auto& r : outcomes) {
    if (r.verdict == Verdict::Ok) ++passed;
    else if (r.verdict == Verdict::Failed) ++failed;
    else ++ignored;
  }
  if (o.format == Format::Json) {
    write_fd(fd, fmt::format(R"({{"type":"suite","event":"{}","passed":{},"failed":{},"ignored":{}}})"
                             "\n",
                             failed == 0 ? "ok" : "failed", passed, failed, ignored));
    return failed;
  }
  // Ends the row of terse marks, which has no line feed of its own.
  std::string out = o.format == Format::Terse ? "\n" : "";
  if (failed > 0) {
    out += "\nfailures:\n";
    // Outcomes are matched to scenarios by index, so failures appear in table order, not in the
    // order they finished.
    for (size_t i = 0; i < chosen.size(); ++i) {
      const auto& r = outcomes[i];
      if (r.verdict != Verdict::Failed) continue;
      out += fmt::format("\n---- {} ----\n{}\n", chosen[i]->name, r.report);
      if (!r.output.empty())
        out += fmt::format("captured output:\n{}{}", r.output, r.output.ends_with('\n') ? "" : "\n");
    }
  }
  std::string tail = ignored > 0 ? fmt::format(", {} ignored", ignored) : std::string();
  out += fmt::format("\n{} passed, {} failed{}\n", passed, failed, tail);
  write_fd(fd, out);
  return failed;
}

}  // namespace

int run_harness(std::span<const Scenario> table, const Options& o, int fd) {
  if (o.list) return list_table(table, o, fd);
  std::vector<const Scenario*> chosen;
  // The pointers refer into `table`, which has to stay in place for the whole run.
  for (const auto& s : table)
    if (selected(o, s.name)) chosen.push_back(&s);
  write_start(fd, o, chosen.size());
  const std::vector<Outcome> outcomes = run_chosen(chosen, o, fd);
  // Any failure gives status 1; a run in which nothing was selected has none and gives 0.
  return write_summary(fd, o, chosen, outcomes) == 0 ? 0 : 1;
}

int harness_main(std::span<const Scenario> table, int argc, char** argv) {
  // Leaves out the program name, and copes with an argc of 0, where there is none to leave out.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  auto options = parse_options(args, error);
  if (!options) {
    write_fd(STDERR_FILENO, fmt::format("kiv-scenarios: {}\n{}", error, usage_text()));
    // Status 2 tells a bad command line apart from failed scenarios, which give 1.
    return 2;
  }
  // Help is answered before anything is listed or run, whatever other options were given.
  if (options->help) {
    write_fd(STDOUT_FILENO, usage_text());
    return 0;
  }
  // The report goes to the real stdout even while the scenarios' own output is captured.
  int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (report < 0) report = STDOUT_FILENO;
  int status = run_harness(table, *options, report);
  // Only a duplicate is closed; when duplicating failed, `report` is stdout itself and stays open.
  if (report != STDOUT_FILENO) ::close(report);
  return status;
}

}  // namespace kiv::scenarios
