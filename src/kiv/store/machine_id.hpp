// The machine id of this machine: the machine GUID's id (kiv/proto/machine_id.hpp), or, without a GUID, the id
// of the text of identity/machine-id, a random value written once and then kept. Computed afresh at every
// call; the first creation of the file by two callers at once is not coordinated.
#pragma once

#include <optional>
#include <string>

#include "kiv/proto/machine_id.hpp"

namespace kiv::store {

using kiv::proto::MachineId;

std::optional<MachineId> machine_id();
// The trimmed fallback text; a missing, unreadable or blank file is replaced by a new random value, and a
// failed write of that value gives none.
std::optional<std::string> machine_id_file();

}  // namespace kiv::store
