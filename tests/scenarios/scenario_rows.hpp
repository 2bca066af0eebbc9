// A row of a test's own scenario table: a name and a body, no other settings.
#pragma once

#include <string_view>

#include "scenarios/harness.hpp"

namespace kiv::scenarios::test_rows {

constexpr Scenario row(std::string_view name, void (*fn)()) { return Scenario{name, {}, false, false, {}, fn}; }

}  // namespace kiv::scenarios::test_rows
