// The peer-address store identity/peer-addrs.json: the last recorded endpoint address of each peer, by node id,
// written in ascending key order. record_peer_addr rewrites the file only when the value changed (see
// same_json_value), under the file's update lock (update_lock.hpp) so concurrent records of one process all land.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/json/value.hpp"

namespace kiv::store {

struct PeerAddrStore {
  std::map<std::string, kiv::json::Value> addrs;

  static PeerAddrStore load_from(const std::filesystem::path& path);
  // Whether the store changed (false when the stored value equals the given one).
  bool insert(std::string_view node_id, kiv::json::Value value);
  IoResult<void> save_to(const std::filesystem::path& path) const;

  static constexpr auto json_record = kiv::json::record<PeerAddrStore>(
      "PeerAddrStore", kiv::json::field("addrs", &PeerAddrStore::addrs, kiv::json::Default));
};

// Same type and content: objects member by member in any order, arrays element by element, and numbers of one
// class (integer or float) and value, so 1 and 1.0 differ.
bool same_json_value(const kiv::json::Value& a, const kiv::json::Value& b);

IoResult<void> record_peer_addr(const std::filesystem::path& path, std::string_view node_id, kiv::json::Value value);

}  // namespace kiv::store
