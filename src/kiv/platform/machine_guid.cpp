#include "kiv/platform/machine_guid.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kiv/base/utf8.hpp"

namespace kiv::platform {
namespace {

constexpr size_t kMaxGuidFile = 4096;

// Reads at most kMaxGuidFile + 1 bytes, so an oversized file is recognised without reading it all.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string data;
  std::array<char, 1024> buf;
  while (data.size() <= kMaxGuidFile) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > kMaxGuidFile) return std::nullopt;
  return data;
}

// Machine ids are derived from the GUID and kept by other nodes (rosters, registries), so its bytes keep the
// rule they were first read by: one U+FFFD per byte of an ill-formed sequence.
std::string lossy_guid(std::string_view bytes) { return utf8_lossy(bytes, Utf8Lossy::per_byte); }

// The GUID a file or source holds: its lossy text trimmed, none when blank.
std::optional<std::string> guid_of(std::string_view bytes) {
  std::string text = lossy_guid(bytes);
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> read_machine_guid_from(std::span<const std::filesystem::path> paths) {
  for (const auto& path : paths) {
    auto data = read_small_file(path);
    if (!data) continue;
    if (auto guid = guid_of(*data)) return guid;
  }
  return std::nullopt;
}

std::optional<std::string> system_machine_guid() {
  static const std::array<std::filesystem::path, 2> system_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return read_machine_guid_from(system_files);
}

std::optional<std::string> read_machine_guid(const MachineGuidSource& source) {
  auto text = source();
  return text ? guid_of(*text) : std::nullopt;
}

}  // namespace kiv::platform
