// The scenario harness: selects scenarios of a static table by name, runs them on a few threads of its own,
// and reports one verdict per scenario, the failure reports, and a closing count. A scenario passes when its
// function returns and fails when it throws (a ScenarioFailure, a broken invariant, or anything else).
// While scenarios run, the process's stdout and stderr go to a capture file unless --nocapture is given; each
// failure report then carries what was written while that scenario ran. A scenario still running after a
// minute is named in the report, and a fatal signal first reports the running scenarios and their output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::scenarios {

enum class ScenarioKind { DaemonIntegration };

struct SourceSpan {
  const char* file = "";
  uint32_t start_line = 0;
  uint32_t start_col = 0;
  uint32_t end_line = 0;
  uint32_t end_col = 0;
};

struct Scenario {
  std::string_view name;
  SourceSpan source;
  bool ignored = false;
  bool should_fail = false;
  ScenarioKind kind = ScenarioKind::DaemonIntegration;
  void (*run)() = nullptr;
};

// A table row written as `scenario("name", fn),` on a line of its own: g++ reports the call's location at its
// opening parenthesis, so the name starts two columns further on (after the quote).
constexpr Scenario scenario(std::string_view name, void (*run)(),
                            std::source_location at = std::source_location::current()) {
  const auto line = static_cast<uint32_t>(at.line());
  const auto start = static_cast<uint32_t>(at.column()) + 2;
  return Scenario{name, SourceSpan{at.file_name(), line, start, line, start + static_cast<uint32_t>(name.size())},
                  false, false, ScenarioKind::DaemonIntegration, run};
}

enum class Format { Pretty, Terse, Json };

struct Options {
  std::vector<std::string> filters;
  std::vector<std::string> skips;
  bool exact = false;
  bool list = false;
  bool nocapture = false;
  std::optional<uint32_t> threads;  // unset: as many as there are selected scenarios
  Format format = Format::Pretty;
  bool help = false;
  // Not an option: how long a scenario runs before the report names it as slow.
  std::chrono::milliseconds slow_after{60'000};
};


// Parses the command line (without the program name); an error text names the bad argument. Options with a
// value take it as the next argument or after "=" ("--format=json"); every argument after "--" is a filter.
std::optional<Options> parse_options(std::span<const std::string> args, std::string& error);

// Whether the scenario named `name` is selected by the filters and not removed by a skip filter.
bool selected(const Options& options, std::string_view name);

// Runs or lists the table and writes the report to `report_fd`. Returns the exit status: 0 when every selected
// scenario passed (or nothing was selected), 1 when one failed.
int run_harness(std::span<const Scenario> table, const Options& options, int report_fd);

// Process entry: parses argv, runs, and returns the exit status (2 for a bad command line; -h prints the
// usage to stdout and returns 0).
int harness_main(std::span<const Scenario> table, int argc, char** argv);

}  // namespace kiv::scenarios
