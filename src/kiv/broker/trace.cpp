/*
 * Passes hang-diagnosis text to diag_line, gating the switched lines, and holds the counters.
 */
#include "kiv/broker/trace.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"

namespace kiv::broker {

bool wedge_trace_enabled() { return kiv::wedge_trace_enabled(); }

void wedge_trace_line(std::string_view text) { diag_line(fmt::format("WEDGE_TRACE: {}", text)); }

void wedge_trace_switched(std::string_view line) {
  if (wedge_trace_enabled()) diag_line(line);
}

TraceCounters& trace_counters() {
  // Built at the first call; C++ makes that initialisation thread-safe.
  static TraceCounters counters;
  return counters;
}

}  // namespace kiv::broker
