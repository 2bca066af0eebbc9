// Load-modify-save of a JSON store file, serialised within the process and across processes: one mutex per
// store path, then the lock file "<dir>/.<name>.lock" beside the store, both held from the load to the end of
// the save, so two updates of one file (two ceremonies, a join beside a responder, two nodes of one home)
// cannot lose each other's entries. The lock is never held across a wait on the network: take it, load,
// change, save, release. Lock order: this before the atomic writer's directory lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>

#include "kiv/base/io_error.hpp"
#include "kiv/platform/file_lock.hpp"

namespace kiv::store {

std::unique_lock<std::mutex> lock_store_path(const std::filesystem::path& path);

struct StoreHold {
  std::unique_lock<std::mutex> local;
  platform::FileLock file;
};

// How long a store update waits for the lock file while its holders change nothing, and in all while they do
// (writers of one store taking turns in a loop can keep a poller out for long).
inline constexpr std::chrono::milliseconds kStoreLockWait{5000};
inline constexpr std::chrono::milliseconds kStoreLockCap{60'000};

// Both locks of `path` (its directory made first, 0700); a lock file that cannot be had within its wait (the
// limit counts from the store's last change, up to kStoreLockCap) is a TimedOut error naming it.
IoResult<StoreHold> hold_store_path(const std::filesystem::path& path);
// The lock file of a store path.
std::filesystem::path store_lock_path(const std::filesystem::path& path);

// A store's error for a lock that could not be had; each store's error type has its own beside it.
inline IoError store_failure(std::type_identity<IoError>, IoError error) { return error; }

// Loads the store at `path` under its locks and hands it to `change`, which saves it (or not); returns what
// `change` returns, or the store's error for the locks when they could not be had (nothing then changes).
template <class Store, class Change>
auto update_store_file(const std::filesystem::path& path, Change&& change) {
  using Result = std::invoke_result_t<Change, Store&>;
  auto hold = hold_store_path(path);
  if (!hold) {
    return Result(std::unexpect,
                  store_failure(std::type_identity<typename Result::error_type>{}, std::move(hold.error())));
  }
  Store store = Store::load_from(path);
  return std::forward<Change>(change)(store);
}

}  // namespace kiv::store
