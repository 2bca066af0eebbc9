// A machine GUID of the test's choosing, process-wide, for as long as the guard lives.
#pragma once

#include <utility>

#include "kiv/platform/machine_guid_source.hpp"

namespace kiv::platform::testing {

using detail::MachineGuidSource;

// Installs `source` for read_machine_guid until destroyed, then puts back what was there before.
class ScopedMachineGuidSource {
 public:
  explicit ScopedMachineGuidSource(MachineGuidSource source)
      : previous_(detail::exchange_machine_guid_source(std::move(source))) {}
  ~ScopedMachineGuidSource() { detail::exchange_machine_guid_source(std::move(previous_)); }
  ScopedMachineGuidSource(const ScopedMachineGuidSource&) = delete;
  ScopedMachineGuidSource& operator=(const ScopedMachineGuidSource&) = delete;

 private:
  MachineGuidSource previous_;
};

}  // namespace kiv::platform::testing
