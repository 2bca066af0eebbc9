// The scenario runner's argument parser: the input split at NUL bytes is the command line. It either parses
// or says which argument is bad; everything after a leading "--" is a filter, and what parses never fails `selected`.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "scenarios/harness.hpp"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty() && args.size() < 64) {
    const size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  std::string error;
  auto options = scenarios::parse_options(args, error);
  if (!options) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  if (!args.empty() && args[0] == "--") {
    // Everything after a leading "--" is a filter, whatever it looks like.
    FUZZ_CHECK(options->filters == std::vector<std::string>(args.begin() + 1, args.end()));
  }
  (void)scenarios::selected(*options, "some_scenario");
  for (const auto& f : options->filters) (void)scenarios::selected(*options, f);
  return 0;
}
