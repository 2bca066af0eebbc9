// kiv-scenarios: runs the scenario table under the harness and exits with its status.
#include "kiv/base/signals.hpp"
#include "scenarios/harness.hpp"
#include "scenarios/scenarios.hpp"

int main(int argc, char** argv) {
  kiv::ignore_sigpipe();
  return kiv::scenarios::harness_main(kiv::scenarios::scenario_table(), argc, argv);
}
