#include "scenarios/harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/env.hpp"
#include "kiv/base/invariant.hpp"
#include "kiv/base/utf8.hpp"
#include "scenarios/check.hpp"

namespace kiv::scenarios {

namespace {

constexpr std::string_view kUsage =
    "usage: kiv-scenarios [FILTER...] [--exact] [--skip FILTER]... [--list] [--test-threads N]\n"
    "                     [--format pretty|terse|json] [--nocapture]\n";

void write_fd(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// A JSON string literal; bytes that are not UTF-8 (captured output may hold any) become U+FFFD.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      if (len > 1 && i + len <= text.size() && is_valid_utf8(text.substr(i, len))) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out += "\uFFFD";
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out + "\"";
}

bool matches(const Options& o, std::string_view filter, std::string_view name) {
  return o.exact ? name == filter : name.find(filter) != std::string_view::npos;
}

// Sends the process's stdout and stderr to an unnamed file while scenarios run.
class Capture {
 public:
  bool start() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string dir = env_get_nonempty("TMPDIR").value_or("/tmp");
    file_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
    if (file_ < 0) {
      std::string templ = dir + "/kiv-scenarios-out-XXXXXX";
      file_ = ::mkostemp(templ.data(), O_APPEND | O_CLOEXEC);
      if (file_ < 0) return false;
      ::unlink(templ.c_str());
    }
    saved_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(file_, STDOUT_FILENO);
    ::dup2(file_, STDERR_FILENO);
    return true;
  }

  uint64_t offset() const {
    struct stat st {};
    return ::fstat(file_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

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
    std::fflush(stdout);
    std::fflush(stderr);
    if (saved_out_ >= 0) ::dup2(saved_out_, STDOUT_FILENO);
    if (saved_err_ >= 0) ::dup2(saved_err_, STDERR_FILENO);
    for (int* fd : {&saved_out_, &saved_err_, &file_}) {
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
  Verdict verdict = Verdict::Ok;
  std::string report;  // why it failed
  std::string output;  // what the process wrote while it ran (when captured)
};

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
      return r.verdict == Verdict::Ok ? "." : r.verdict == Verdict::Failed ? "F" : "i";
    case Format::Json: {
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
  if (o.format == Format::Pretty) write_fd(fd, fmt::format("\n{} scenario{}\n", n, n == 1 ? "" : "s"));
  return 0;
}

}  // namespace

std::optional<Options> parse_options(std::span<const std::string> args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (i + 1 >= args.size()) {
        error = fmt::format("{} needs a value", flag);
        return std::nullopt;
      }
      return args[++i];
    };
    if (a == "--exact") {
      o.exact = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--nocapture") {
      o.nocapture = true;
    } else if (a == "--skip") {
      auto v = value(a);
      if (!v) return std::nullopt;
      o.skips.push_back(*v);
    } else if (a == "--test-threads") {
      auto v = value(a);
      if (!v) return std::nullopt;
      auto n = parse_env_u64(*v);
      if (!n || *n == 0 || *n > 1024) {
        error = fmt::format("--test-threads: not a thread count: {}", *v);
        return std::nullopt;
      }
      o.threads = static_cast<uint32_t>(*n);
    } else if (a == "--format") {
      auto v = value(a);
      if (!v) return std::nullopt;
      if (*v == "pretty") o.format = Format::Pretty;
      else if (*v == "terse") o.format = Format::Terse;
      else if (*v == "json") o.format = Format::Json;
      else {
        error = fmt::format("--format: unknown format: {}", *v);
        return std::nullopt;
      }
    } else if (a.starts_with("--")) {
      error = fmt::format("unknown option: {}", a);
      return std::nullopt;
    } else {
      o.filters.push_back(a);
    }
  }
  return o;
}

bool selected(const Options& o, std::string_view name) {
  bool in = o.filters.empty() ||
            std::ranges::any_of(o.filters, [&](const std::string& f) { return matches(o, f, name); });
  return in && std::ranges::none_of(o.skips, [&](const std::string& f) { return matches(o, f, name); });
}

int run_harness(std::span<const Scenario> table, const Options& o, int fd) {
  if (o.list) return list_table(table, o, fd);

  std::vector<const Scenario*> chosen;
  for (const auto& s : table)
    if (selected(o, s.name)) chosen.push_back(&s);

  if (o.format == Format::Pretty)
    write_fd(fd, fmt::format("\nrunning {} scenario{}\n", chosen.size(), chosen.size() == 1 ? "" : "s"));
  else if (o.format == Format::Json)
    write_fd(fd, fmt::format(R"({{"type":"suite","event":"started","scenario_count":{}}})"
                             "\n",
                             chosen.size()));

  std::vector<Outcome> outcomes(chosen.size());
  Capture capture;
  const bool capturing = !o.nocapture && !chosen.empty() && capture.start();
  std::mutex report_mu;
  std::atomic<size_t> next{0};

  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < chosen.size();) {
      const Scenario& s = *chosen[i];
      Outcome& r = outcomes[i];
      if (s.ignored) {
        r.verdict = Verdict::Ignored;
      } else {
        const uint64_t from = capturing ? capture.offset() : 0;
        std::string report = run_one(s);
        const bool failed = !report.empty();
        if (failed != s.should_fail) {
          r.verdict = Verdict::Failed;
          r.report = failed ? std::move(report) : "the scenario passed but was expected to fail";
          if (capturing) r.output = capture.read(from, capture.offset());
        }
      }
      std::lock_guard lock(report_mu);
      write_fd(fd, verdict_line(o, s, r));
    }
  };

  // By default every selected scenario runs at once: they mostly wait on sockets and files.
  const size_t wanted = o.threads.value_or(static_cast<uint32_t>(chosen.size()));
  const auto threads = static_cast<uint32_t>(std::clamp<size_t>(wanted, 1, std::max<size_t>(1, chosen.size())));
  std::vector<std::thread> pool;
  for (uint32_t t = 1; t < threads; ++t) pool.emplace_back([&] { run_guarded("scenario worker", worker); });
  run_guarded("scenario worker", worker);
  for (auto& t : pool) t.join();
  if (capturing) capture.stop();

  size_t passed = 0, failed = 0, ignored = 0;
  for (const auto& r : outcomes) {
    if (r.verdict == Verdict::Ok) ++passed;
    else if (r.verdict == Verdict::Failed) ++failed;
    else ++ignored;
  }

  std::string tail = ignored > 0 ? fmt::format(", {} ignored", ignored) : std::string();
  if (o.format == Format::Json) {
    write_fd(fd, fmt::format(R"({{"type":"suite","event":"{}","passed":{},"failed":{},"ignored":{}}})"
                             "\n",
                             failed == 0 ? "ok" : "failed", passed, failed, ignored));
  } else {
    std::string out = o.format == Format::Terse ? "\n" : "";
    if (failed > 0) {
      out += "\nfailures:\n";
      for (size_t i = 0; i < chosen.size(); ++i) {
        const auto& r = outcomes[i];
        if (r.verdict != Verdict::Failed) continue;
        out += fmt::format("\n---- {} ----\n{}\n", chosen[i]->name, r.report);
        if (!r.output.empty())
          out += fmt::format("captured output:\n{}{}", r.output, r.output.ends_with('\n') ? "" : "\n");
      }
    }
    out += fmt::format("\n{} passed, {} failed{}\n", passed, failed, tail);
    write_fd(fd, out);
  }
  return failed == 0 ? 0 : 1;
}

int harness_main(std::span<const Scenario> table, int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string error;
  auto options = parse_options(args, error);
  if (!options) {
    write_fd(STDERR_FILENO, fmt::format("kiv-scenarios: {}\n{}", error, kUsage));
    return 2;
  }
  // The report goes to the real stdout even while the scenarios' own output is captured.
  int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (report < 0) report = STDOUT_FILENO;
  int status = run_harness(table, *options, report);
  if (report != STDOUT_FILENO) ::close(report);
  return status;
}

}  // namespace kiv::scenarios
