#include "kiv/store/update_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace kiv::store {

namespace fs = std::filesystem;

// Entries are never removed: a node updates a handful of distinct store paths.
std::unique_lock<std::mutex> lock_store_path(const fs::path& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lock(table_mu);
    auto& slot = table[key.lexically_normal().string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  // The table keeps the mutex alive for as long as the process runs.
  return std::unique_lock<std::mutex>(*mu);
}

}  // namespace kiv::store
