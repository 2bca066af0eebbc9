/*
 * Loads the list of detached subnet names and filters subnet records by exact name, with one
 * linear search of that list per record.
 */
#include "kiv/store/attachment.hpp"

#include <algorithm>

#include "kiv/store/json_file.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

AttachmentStore AttachmentStore::load() { return load_from(attachment_path()); }

AttachmentStore AttachmentStore::load_from(const fs::path& path) {
  // The second half of the pair is dropped: callers get a store and no error.
  return load_store_file<AttachmentStore>(path).first;
}

bool AttachmentStore::is_detached(std::string_view name) const {
  return std::find(detached.begin(), detached.end(), name) != detached.end();
}

void AttachmentStore::retain_attached(std::vector<SubnetRecord>& subnets) const {
  std::erase_if(subnets, [this](const SubnetRecord& r) { return is_detached(r.name); });
}

}  // namespace kiv::store
