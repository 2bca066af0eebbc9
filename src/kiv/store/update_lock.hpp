// Load-modify-save of a JSON store file, serialised within the process: one lock per store path, held from the
// load to the end of the save, so two updates of one file (two ceremonies, a join beside a responder) cannot
// lose each other's entries. Other processes are not held off; the atomic writer keeps each file whole.
// The lock is never held across a wait on the network: take it, load, change, save, release.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace kiv::store {

std::unique_lock<std::mutex> lock_store_path(const std::filesystem::path& path);

// Loads the store at `path` under its lock and hands it to `change`, which saves it (or not); returns what
// `change` returns.
template <class Store, class Change>
auto update_store_file(const std::filesystem::path& path, Change&& change) {
  auto lock = lock_store_path(path);
  Store store = Store::load_from(path);
  return std::forward<Change>(change)(store);
}

}  // namespace kiv::store
