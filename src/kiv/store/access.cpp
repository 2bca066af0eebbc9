/*
 * Loads the two trust files through load_store_file and answers lookups by linear scan. The plain
 * loads drop the file status, so their callers cannot tell an empty store from an unreadable one.
 * Lookups work on the loaded snapshot and touch no file.
 */
#include "kiv/store/access.hpp"

#include "kiv/store/perch.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

AccessStore AccessStore::load() { return load_from(access_path()); }

AccessStore AccessStore::load_from(const fs::path& path) { return load_store_file<AccessStore>(path).first; }

std::pair<AccessStore, StoreFileStatus> AccessStore::load_status() { return load_status_from(access_path()); }

std::pair<AccessStore, StoreFileStatus> AccessStore::load_status_from(const fs::path& path) {
  return load_store_file<AccessStore>(path);
}

std::optional<AccessEntry> AccessStore::find(std::string_view name) const {
  for (const auto& e : entries)
    if (e.endpoint == name) return e;
  return std::nullopt;
}

RecentOutbound RecentOutbound::load() { return load_from(recent_outbound_path()); }

RecentOutbound RecentOutbound::load_from(const fs::path& path) { return load_store_file<RecentOutbound>(path).first; }

bool RecentOutbound::has_recent(std::string_view endpoint, std::string_view node, uint64_t now_ms,
                                uint64_t window_ms) const {
  for (const auto& r : rows) {
    if (r.endpoint != endpoint || r.node != node) continue;
    // A future timestamp would wrap the unsigned subtraction, hence the clamp to 0. With now 1000
    // and ts_ms 400 the age is 600, which a window of 600 still accepts.
    uint64_t age = r.ts_ms > now_ms ? 0 : now_ms - r.ts_ms;
    if (age <= window_ms) return true;
  }
  return false;
}

}  // namespace kiv::store
