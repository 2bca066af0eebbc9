#include "kiv/store/machine_id.hpp"

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/platform/machine_guid.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

std::optional<std::string> machine_id_file() {
  const auto path = machine_id_path();
  auto text = read_file_text(path);
  if (text) {
    auto trimmed = trim_unicode(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Only a missing file is made anew: replacing one that is there would change the machine's id for good.
  if (!text && text.error().kind != IoKind::NotFound) {
    diag_line(fmt::format("MACHINE_ID_UNREADABLE: {} cannot be read and is kept as it is: {}",
                          escape_control(path.string()), escape_control(text.error().message)));
    return std::nullopt;
  }
  if (text) {
    diag_line(fmt::format("MACHINE_ID_UNREADABLE: {} is blank and is kept as it is", escape_control(path.string())));
    return std::nullopt;
  }
  // A random 32-byte value in hex; the key it comes from is discarded.
  std::string fresh = kiv::proto::NodeKey::generate().identity().to_hex();
  if (path.has_parent_path()) (void)create_private_dirs(path.parent_path());
  if (!write_atomic(path, fresh)) return std::nullopt;
  return fresh;
}

std::optional<MachineId> machine_id() {
  auto source = platform::read_machine_guid();
  if (!source) source = machine_id_file();
  if (!source) return std::nullopt;
  return kiv::proto::machine_id_from_guid(*source);
}

}  // namespace kiv::store
