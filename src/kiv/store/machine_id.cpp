#include "kiv/store/machine_id.hpp"

#include "kiv/base/utf8.hpp"
#include "kiv/platform/machine_guid.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

std::optional<std::string> machine_id_file() {
  const auto path = machine_id_path();
  if (auto text = read_file_text(path)) {
    auto trimmed = trim_unicode(*text);
    if (!trimmed.empty()) return std::string(trimmed);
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
