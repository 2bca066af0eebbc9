// What a journaled network operation produced, by its op_id: the connection a dial registered, the stream an
// open registered. Memory only, so a repeat after a restart finds nothing and asks the client for a fresh
// op_id. Any thread; the map's own lock is held for one record or lookup and nothing is taken under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace kiv::net {

class OpMap {
 public:
  // A second record of one op_id replaces the first.
  void record(uint64_t op_id, uint64_t produced) {
    std::lock_guard lock(mu_);
    produced_[op_id] = produced;
  }

  std::optional<uint64_t> lookup(uint64_t op_id) const {
    std::lock_guard lock(mu_);
    auto it = produced_.find(op_id);
    if (it == produced_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, uint64_t> produced_;
};

}  // namespace kiv::net
