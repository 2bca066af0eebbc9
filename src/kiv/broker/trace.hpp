// The broker's hang-diagnosis lines and counters. Lines written with wedge_trace_line ("WEDGE_TRACE: ...")
// always go out; the switched "WEDGE_TRACE <event> ..." lines and the counters only while KIV_WEDGE_TRACE was
// present at the first look. The counters are process-wide atomics shared by every broker.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kiv::broker {

bool wedge_trace_enabled();
// "WEDGE_TRACE: {text}", whatever the switch says.
void wedge_trace_line(std::string_view text);
// A switched line, written only while the switch is on.
void wedge_trace_switched(std::string_view line);

struct TraceCounters {
  std::atomic<uint64_t> drain_appends{0};
  std::atomic<uint64_t> acquire_wait_total_us{0};
  std::atomic<uint64_t> acquire_wait_max_us{0};
  std::atomic<uint64_t> total_evicted{0};
  std::atomic<uint64_t> ctrl_ok{0};
  std::atomic<uint64_t> ctrl_drop{0};
};

TraceCounters& trace_counters();

}  // namespace kiv::broker
