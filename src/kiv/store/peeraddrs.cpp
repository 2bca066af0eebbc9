#include "kiv/store/peeraddrs.hpp"

#include "kiv/store/json_file.hpp"
#include "kiv/store/update_lock.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) { return load_store_file<PeerAddrStore>(path).first; }

bool PeerAddrStore::insert(std::string_view node_id, kiv::json::Value value) {
  auto it = addrs.find(std::string(node_id));
  if (it != addrs.end() && kiv::json::equal_unordered(it->second, value)) return false;
  addrs.insert_or_assign(std::string(node_id), std::move(value));
  return true;
}

IoResult<void> PeerAddrStore::save_to(const fs::path& path) const {
  return save_store_file(*this, path, FileMode::Normal);
}

IoResult<void> record_peer_addr(const fs::path& path, std::string_view node_id, kiv::json::Value value) {
  return update_store_file<PeerAddrStore>(path, [&](PeerAddrStore& store) -> IoResult<void> {
    if (!store.insert(node_id, std::move(value))) return {};
    return store.save_to(path);
  });
}

}  // namespace kiv::store
