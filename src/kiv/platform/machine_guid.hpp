// The machine GUID, the stable per-machine text the machine id is derived from: the trimmed content of
// /etc/machine-id, else of /var/lib/dbus/machine-id. It may be read from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kiv::platform {

// Where a reader of the GUID takes its text: the system files unless its caller gives another source.
using MachineGuidSource = std::function<std::optional<std::string>()>;

// The GUID from the system files, trimmed; none when it is blank or absent.
std::optional<std::string> system_machine_guid();

// The GUID `source` gives, held to a file's form: trimmed, bytes that are not UTF-8 replaced, blank counts as
// none.
std::optional<std::string> read_machine_guid(const MachineGuidSource& source = system_machine_guid);

// The trimmed text of the first file of `paths` that can be read and is not blank. Bytes that are not UTF-8
// are replaced by U+FFFD; a file above 4 KiB is not a GUID and is passed over.
std::optional<std::string> read_machine_guid_from(std::span<const std::filesystem::path> paths);

}  // namespace kiv::platform
