/*
 * Starts the built scenario runner as a child process and judges it from outside, by exit status,
 * standard output, standard error and the directories it leaves behind. Each test passes arguments
 * and a temporary directory to run_scenarios, which forks, collects both streams until they end
 * and hands back a Run. The tests then compare text, parse JSON or count directory entries.
 * Several expectations depend on the runner having three scenarios, so adding one means changing
 * the summary, listing and terse tests together.
 */
#include <algorithm>
// The scenario runner as a user runs it: options, report and exit status of the built binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/json/value.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Must match the runner's name for the scenario letter for letter: the tests use it as an exact
// filter, and the listing test also looks it up in the source file.
constexpr const char* kRestamp = "wan_user_msg_from_unproven_origin_is_restamped_at_the_funnel";

// The status is the exit code, or 128 plus the signal number if a signal ended the child, so
// SIGKILL gives 137. A failed exec shows as 127.
struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` and TMPDIR set to `tmpdir`, KIV_HOME unset; bounded by a deadline.
Run run_scenarios(const std::vector<std::string>& args, const std::filesystem::path& tmpdir) {
  std::vector<std::string> env;
  // The caller's TMPDIR is left out so that the one appended below is the only entry of that name.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("TMPDIR=") && !v.starts_with("KIV_HOME=")) env.emplace_back(v);
  }
  env.push_back("TMPDIR=" + tmpdir.string());
  // These arrays point into the strings of env, bin and copy, so none of those may change or go
  // away before the exec. They are built before the fork, which leaves the child only system calls
  // to make.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = KIV_SCENARIOS_BIN;
  argv.push_back(bin.data());
  // execve takes pointers to non-const characters, and args is const, hence the copy.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec drops the child's original descriptors at the exec, while the duplicates on 1
  // and 2 do not inherit the flag and stay open. The parent closes its write ends after the fork,
  // as otherwise its reads would never reach end of file.
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::umask(022);  // the common umask, which leaves what a program makes open to everyone's reading
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Run r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // One deadline covers the whole run: each poll gets only the time left, so a child that keeps
  // printing cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Counts the pipes that have not reached end of file. Both are read in turn, since a child
  // blocked on a full error pipe would never finish its output.
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "kiv-scenarios did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read like any input;
      // only a read without data closes the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, and the clean-up after the loop skips them.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Only a run cut off by the deadline still has pipes open here.
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Blank lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Binary : public ::testing::Test {
 protected:
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tmp_), {}));
  }
  // Must stay declared before tmp_, which is initialised from it.
  kiv::testing_support::TempDir made_{"kiv-scn-test"};
  std::filesystem::path tmp_ = made_.path();
};

TEST_F(Binary, RunsEveryScenarioAndPasses) {
  auto r = run_scenarios({}, tmp_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (std::string_view name : {std::string_view(kRestamp), std::string_view("wan_message_lands_exactly_once_under_transport_origin"),
                                std::string_view("receiver_restart_replays_feed_without_double_delivery")})
    EXPECT_EQ(count(r.out, fmt::format("scenario {} ... ok\n", name)), 1u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n3 passed, 0 failed\n")) << r.out;
  // One data home, left on disk, holding the victim's perch and spool.
  std::vector<std::filesystem::path> homes(std::filesystem::directory_iterator(tmp_), {});
  ASSERT_EQ(homes.size(), 1u);
  EXPECT_TRUE(homes[0].filename().string().starts_with("kiv-scenarios-home-"));
  bool spool = false;
  for (const auto& e : std::filesystem::directory_iterator(homes[0] / "owlery"))
    spool |= e.path().filename().string().starts_with("gw-victim-") && std::filesystem::exists(e.path() / "spool.db");
  EXPECT_TRUE(spool);
  // Nothing under the data home is open to the group or others.
  std::vector<std::string> open_to_others;
  // With the child's umask of 022, a file created with mode 0666 ends up as 0644; 0644 & 077 is
  // 044, so it is reported. The runner therefore has to narrow the modes itself to pass.
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      open_to_others.push_back(fmt::format("{:04o} {}", st.st_mode & 07777, p.string()));
  };
  // The recursive iterator yields only what lies below the root, so the root is checked
  // separately.
  check(homes[0]);
  size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(homes[0])) {
    check(e.path());
    ++seen;
  }
  EXPECT_TRUE(open_to_others.empty()) << fmt::format("{}", fmt::join(open_to_others, "\n"));
  // Keeps the permission check from passing merely because there was nothing to look at.
  EXPECT_GE(seen, 5u);
}

// The name also serves as the case's directory name, so it must be unique and valid as a path
// component.
struct SelectCase {
  const char* name;
  std::vector<std::string> args;
  bool runs_restamp;
};

TEST_F(Binary, FiltersSelectByNameAndAnEmptySelectionSucceeds) {
  // Filters match substrings and one match is enough, while a matching skip wins over a filter.
  // With --exact both need the whole name, so skipping "restamped" then removes nothing. After
  // "--" even "--list" is a name to match, which selects no scenario but still prints a summary.
  const SelectCase cases[] = {
      {"substring", {"restamped"}, true},
      {"one of two filters", {"nothing-like-it", "unproven"}, true},
      {"no match", {"nothing-like-it"}, false},
      {"exact needs the whole name", {"--exact", "restamped"}, false},
      {"exact whole name", {"--exact", kRestamp}, true},
      {"skip", {"--skip", "restamped", "unproven"}, false},
      {"skip the two-node rows", {"--skip", "transport_origin", "--skip", "receiver_restart"}, true},
      {"exact skip needs the whole name", {"--exact", "--skip", "restamped", kRestamp}, true},
      {"one thread", {"--test-threads", "1", "restamped"}, true},
      {"values after =", {"--test-threads=1", "--skip=transport_origin", "--skip=receiver_restart"}, true},
      {"empty skip after = skips all", {"--skip=", "restamped"}, false},
      {"filters after --", {"--exact", "--", kRestamp}, true},
      {"an option after -- is a filter", {"--", "--list"}, false},
  };
  for (const auto& c : cases) {
    // A directory per case keeps the data homes of earlier cases out of the count below.
    const auto dir = tmp_ / c.name;
    std::filesystem::create_directories(dir);
    auto r = run_scenarios(c.args, dir);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(count(r.out, kRestamp) == 1, c.runs_restamp) << c.name << "\n" << r.out;
    // The total matters as well as the name: a filter that let a second scenario through would
    // print "2 passed".
    EXPECT_NE(r.out.find(c.runs_restamp ? "1 passed, 0 failed" : "0 passed, 0 failed"), std::string::npos)
        << c.name << "\n" << r.out;
    const auto made = static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    EXPECT_EQ(made, c.runs_restamp ? 1u : 0u) << c.name << ": one data home, and none when nothing runs";
  }
}

TEST_F(Binary, ListRunsNothingAndCreatesNoDataHome) {
  auto r = run_scenarios({"--list"}, tmp_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entries(), 0u);
  EXPECT_EQ(r.out.find("passed"), std::string::npos);
  auto lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  // "<name>: scenario (<file>:<line>:<col>-<line>:<col>)": the span holds the name in the source file.
  auto listed_row = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(kRestamp); });
  ASSERT_NE(listed_row, lines.end()) << r.out;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(": scenario (") != std::string::npos; }), 3) << r.out;
  const std::string& row = *listed_row;
  ASSERT_TRUE(row.starts_with(fmt::format("{}: scenario (", kRestamp))) << row;
  auto open = row.find('(');
  auto pos = row.substr(open + 1, row.size() - open - 2);
  auto dash = pos.rfind('-');
  auto start = pos.substr(0, dash);
  auto c2 = start.rfind(':'), c1 = start.rfind(':', c2 - 1);
  const std::string file = start.substr(0, c1);
  const int line = std::stoi(start.substr(c1 + 1, c2 - c1 - 1));
  const int col = std::stoi(start.substr(c2 + 1));
  const int end_col = std::stoi(pos.substr(pos.rfind(':') + 1));
  std::ifstream src(file);
  std::string text;
  // Leaves the wanted line in text, counting from 1.
  for (int i = 0; i < line && std::getline(src, text);) ++i;
  // Also stops here if the file could not be opened, since text is then empty.
  ASSERT_GE(static_cast<int>(text.size()), end_col - 1) << file << ":" << line;
  // Columns count from 1 and the end is exclusive: 9 to 69 takes the 60 characters from index 8,
  // the length of the name.
  EXPECT_EQ(text.substr(static_cast<size_t>(col - 1), static_cast<size_t>(end_col - col)), kRestamp);

  auto filtered = run_scenarios({"--list", "nothing-like-it"}, tmp_);
  EXPECT_EQ(filtered.status, 0);
  EXPECT_EQ(filtered.out.find(kRestamp), std::string::npos);
}

TEST_F(Binary, JsonFormatIsOneObjectPerLine) {
  auto r = run_scenarios({"--format", "json", "restamped"}, tmp_);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  // One line for the start of the suite, one for the scenario and one for the totals.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  std::vector<kiv::json::Value> v;
  for (const auto& l : lines) {
    auto parsed = kiv::json::parse(l);
    ASSERT_TRUE(parsed.has_value()) << l;
    v.push_back(*parsed);
  }
  EXPECT_EQ(v[0]["type"], "suite");
  EXPECT_EQ(v[0]["event"], "started");
  EXPECT_EQ(v[0]["scenario_count"], 1);
  EXPECT_EQ(v[1]["type"], "scenario");
  EXPECT_EQ(v[1]["event"], "ok");
  EXPECT_EQ(v[1]["name"], kRestamp);
  EXPECT_EQ(v[2]["event"], "ok");
  EXPECT_EQ(v[2]["passed"], 1);
  EXPECT_EQ(v[2]["failed"], 0);

  auto listed = run_scenarios({"--list", "--format", "json", "restamped"}, tmp_);
  // A listing has no opening suite line, so its first line is already the scenario. On empty
  // output at() throws, which fails the test.
  auto row = kiv::json::parse(lines_of(listed.out).at(0));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["name"], kRestamp);
  EXPECT_EQ((*row)["event"], "discovered");
  EXPECT_TRUE((*row)["start_line"].is_number_unsigned());
}

TEST_F(Binary, TerseFormatPrintsAMarkPerScenario) {
  for (const auto& args : {std::vector<std::string>{"--format", "terse"}, {"--format=terse"}, {"-q"}}) {
    // The whole output is compared, so any extra line, such as a scenario name, fails the test.
    auto r = run_scenarios(args, tmp_);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, "...\n\n3 passed, 0 failed\n") << args[0];
  }
}

TEST_F(Binary, HelpPrintsTheUsageAndRunsNothing) {
  // Help wins over a filter and over --list, even when it comes last.
  for (const auto& args : {std::vector<std::string>{"-h"}, {"--help"}, {"restamped", "--help"}, {"--list", "-h"}}) {
    auto r = run_scenarios(args, tmp_);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_TRUE(r.out.starts_with("usage: kiv-scenarios")) << r.out;
    EXPECT_NE(r.out.find("-h, --help"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("passed"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(entries(), 0u);
  }
}

TEST_F(Binary, BadCommandLinesExitWithTwo) {
  // Covers unknown options, bad or absent values, values given to options that take none, and
  // short options run together. The usage goes to standard error here, whereas a request for help
  // prints it on standard output.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"--format", "xml"}, {"--test-threads", "0"}, {"--test-threads", "many"}, {"--skip"},
      // single-dash arguments are options too, not filters
      {"-x"}, {"-"}, {"-hq"}, {"-h=1"}, {"restamped", "-n"},
      {"--format=xml"}, {"--test-threads="}, {"--list=yes"}, {"--help=1"}, {"--bogus=1"}};
  for (const auto& args : cases) {
    auto r = run_scenarios(args, tmp_);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage: kiv-scenarios"), std::string::npos) << args.back();
    EXPECT_EQ(r.out.find("passed"), std::string::npos) << args.back();
    EXPECT_EQ(entries(), 0u);
  }
}

}  // namespace
