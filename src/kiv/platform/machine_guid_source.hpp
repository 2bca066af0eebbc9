// Inside read_machine_guid: the source read in place of the system files, process-wide and guarded by a lock.
// Only the testing library installs one (testing/machine_guid_source.hpp); no other code includes this.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kiv::platform::detail {

using MachineGuidSource = std::function<std::optional<std::string>()>;

// Installs `source` (empty: the system files) and returns the one it replaces.
MachineGuidSource exchange_machine_guid_source(MachineGuidSource source);

}  // namespace kiv::platform::detail
