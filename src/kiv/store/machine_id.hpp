// The machine id of this machine: the machine GUID's id (kiv/proto/machine_id.hpp), or, without a GUID, the id
// of the text of identity/machine-id, a random value written once and then kept. Computed afresh at every
// call. The file is created exclusively, so callers racing on a fresh home all get the one value written.
#pragma once

#include <optional>
#include <string>

#include "kiv/platform/machine_guid.hpp"
#include "kiv/proto/machine_id.hpp"

namespace kiv::store {

using kiv::proto::MachineId;

// `guid` gives the machine GUID (the system files unless a caller gives another source).
std::optional<MachineId> machine_id(const platform::MachineGuidSource& guid = platform::system_machine_guid);
// The trimmed fallback text. A missing file is made with a new random value (a failed write gives none); one
// that is there but unreadable (a link to a missing file, another user's, writable by others, in an identity
// directory others can read or write), not UTF-8 or blank gives none with a MACHINE_ID_UNREADABLE line naming
// it, and is kept.
std::optional<std::string> machine_id_file();

}  // namespace kiv::store
