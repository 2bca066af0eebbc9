#include "kiv/store/machine_id.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/private_path.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

// What the file holds, trimmed; none, said with a MACHINE_ID_UNREADABLE line, when it cannot be used.
std::optional<std::string> usable(const fs::path& path, const IoResult<std::string>& bytes) {
  const std::string shown = escape_control(path.string());
  if (!bytes || !is_valid_utf8(*bytes)) {
    const std::string why = bytes ? std::string("stream did not contain valid UTF-8") : bytes.error().message;
    diag_line(fmt::format("MACHINE_ID_UNREADABLE: {} cannot be read and is kept as it is: {}", shown,
                          escape_control(why)));
    return std::nullopt;
  }
  auto trimmed = trim_unicode(*bytes);
  if (trimmed.empty()) {
    diag_line(fmt::format("MACHINE_ID_UNREADABLE: {} is blank and is kept as it is", shown));
    return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> machine_id_file() {
  const auto path = machine_id_path();
  const auto dir = path.parent_path();
  auto report_dir = [&](const IoError& error) {
    diag_line(fmt::format("MACHINE_ID_UNREADABLE: {} cannot be used: {}", escape_control(path.string()),
                          escape_control(error.message)));
  };
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    tighten_identity_dir(dir);
    if (auto ours = check_secret_dir(dir); !ours) {
      report_dir(ours.error());
      return std::nullopt;
    }
  }
  auto bytes = read_private_file(path, false);
  // Only a missing file is made anew: replacing one that is there would change the machine's id for good.
  if (bytes || bytes.error().kind != IoKind::NotFound) return usable(path, bytes);
  if (!create_private_dirs(dir)) return std::nullopt;
  // A random 32-byte value in hex; the key it comes from is discarded. Of callers racing on a fresh home one
  // value is written, and every one of them reads it back.
  std::string fresh = kiv::proto::NodeKey::generate().identity().to_hex();
  if (auto made = create_exclusive(path, fresh); !made) {
    report_dir(made.error());
    return std::nullopt;
  }
  return usable(path, read_private_file(path, false));
}

std::optional<MachineId> machine_id(const platform::MachineGuidSource& guid) {
  auto source = platform::read_machine_guid(guid);
  if (!source) source = machine_id_file();
  if (!source) return std::nullopt;
  return kiv::proto::machine_id_from_guid(*source);
}

}  // namespace kiv::store
