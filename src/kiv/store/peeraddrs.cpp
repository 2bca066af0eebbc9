/*
 * Keeps a map from node id to a JSON address and avoids rewriting its file when nothing changed.
 * record_peer_addr runs the load, insert and save as one update; insert compares old and new
 * values with same_json_value, and its false result skips the save.
 */
#include "kiv/store/peeraddrs.hpp"

#include <cmath>

#include "kiv/store/json_file.hpp"
#include "kiv/store/update_lock.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

namespace {

using kiv::json::Value;

// Numbers are equal when both are integers of one value (whether held signed or unsigned, they are written
// alike), or both floats of one value and sign; an integer never equals a float.
bool same_number(const Value& a, const Value& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  if (!a.is_number_float()) return a == b;
  const double x = a.get<double>();
  const double y = b.get<double>();
  // The sign test separates 0.0 from -0.0, which == treats as equal. NaN equals nothing, itself
  // included, so it counts as a change.
  return x == y && std::signbit(x) == std::signbit(y);
}

}  // namespace

bool same_json_value(const Value& a, const Value& b) {
  // Numbers are handled before the type test, since a signed and an unsigned 5 have different
  // types yet must match.
  if (a.is_number() && b.is_number()) return same_number(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves the key sets are the same, so no reverse
    // lookup is needed.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_json_value(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// The status is dropped: a missing and an unreadable file both give an empty store.
PeerAddrStore PeerAddrStore::load_from(const fs::path& path) { return load_store_file<PeerAddrStore>(path).first; }

bool PeerAddrStore::insert(std::string_view node_id, kiv::json::Value value) {
  auto it = addrs.find(std::string(node_id));
  if (it != addrs.end() && same_json_value(it->second, value)) return false;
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
