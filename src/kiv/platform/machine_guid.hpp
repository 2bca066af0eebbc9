// The machine GUID, the stable per-machine text the machine id is derived from: the trimmed content of
// /etc/machine-id, else of /var/lib/dbus/machine-id. Tests replace the source process-wide with a
// ScopedMachineGuidSource; the installed source is guarded by a lock and may be read from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kiv::platform {

using MachineGuidSource = std::function<std::optional<std::string>()>;

// The GUID from the installed source, or from the system files when none is installed, trimmed; none when it
// is blank or absent.
std::optional<std::string> read_machine_guid();

// The trimmed text of the first file of `paths` that can be read and is not blank. Bytes that are not UTF-8
// are replaced by U+FFFD; a file above 4 KiB is not a GUID and is passed over.
std::optional<std::string> read_machine_guid_from(std::span<const std::filesystem::path> paths);

// Installs `source` for read_machine_guid until destroyed, then puts back what was there before.
class ScopedMachineGuidSource {
 public:
  explicit ScopedMachineGuidSource(MachineGuidSource source);
  ~ScopedMachineGuidSource();
  ScopedMachineGuidSource(const ScopedMachineGuidSource&) = delete;
  ScopedMachineGuidSource& operator=(const ScopedMachineGuidSource&) = delete;

 private:
  MachineGuidSource previous_;
};

}  // namespace kiv::platform
