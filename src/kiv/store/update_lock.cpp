#include "kiv/store/update_lock.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "kiv/store/atomic.hpp"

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

fs::path store_lock_path(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".lock");
}

IoResult<StoreHold> hold_store_path(const fs::path& path) {
  StoreHold hold{lock_store_path(path), {}};
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  }
  // Each save replaces the store, so a changing file tells writers taking turns from one that sits on the lock.
  auto stamp = [path] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::tuple<ino_t, int64_t, int64_t>{};
    return std::tuple<ino_t, int64_t, int64_t>{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  };
  auto progressed = [stamp, last = stamp()]() mutable {
    auto now = stamp();
    return std::exchange(last, now) != now;
  };
  auto file = platform::lock_file_exclusive(store_lock_path(path), kStoreLockWait, progressed, kStoreLockCap);
  if (!file) return std::unexpected(file.error());
  hold.file = std::move(*file);
  return hold;
}

}  // namespace kiv::store
