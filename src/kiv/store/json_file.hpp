// The load and save pattern shared by the JSON stores. Loading reads the whole file, refuses text that is not
// UTF-8, parses it strictly as the record and turns every failure into the empty value. Saving creates the
// parent directories (0700), renders the pretty layout and, under the atomic writer's directory lock, copies a
// present but unreadable file aside before replacing it, so its records are not lost silently.
// Unreadable copies: NAME.unreadable, then NAME.unreadable.1, .2, ... (a larger number is a younger copy); bytes
// equal to a kept copy are not copied again; at most kMaxUnreadableCopies are kept, and the oldest one that has
// to go is named in an UNREADABLE_COPY_DROPPED line.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/json/record.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::store {

// How a store file was found: absent, read and parsed, or present but unreadable.
enum class StoreFileStatus { Missing, Loaded, Unreadable };

// The whole file; a not-found error when it is missing.
IoResult<std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file as UTF-8 text; a file that is not valid UTF-8 is an invalid-data error.
IoResult<std::string> read_file_text(const std::filesystem::path& path);

inline constexpr size_t kMaxUnreadableCopies = 8;

// The unreadable copies of `path` that exist, oldest first.
std::vector<std::filesystem::path> unreadable_copies(const std::filesystem::path& path);

// Copies a present file aside under the next unreadable-copy name (same secrecy as the store itself), unless a
// kept copy holds the same bytes. The caller holds lock_for_write of `path`.
IoResult<void> copy_aside_unreadable(const platform::FileLock& held, const std::filesystem::path& path,
                                     FileMode mode);
// The same, taking the lock itself.
IoResult<void> copy_aside_unreadable(const std::filesystem::path& path, FileMode mode);

template <class T>
std::pair<T, StoreFileStatus> load_store_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) {
    auto status = text.error().kind == IoKind::NotFound ? StoreFileStatus::Missing : StoreFileStatus::Unreadable;
    return {T{}, status};
  }
  auto value = kiv::json::from_text<T>(*text);
  if (!value) return {T{}, StoreFileStatus::Unreadable};
  return {std::move(*value), StoreFileStatus::Loaded};
}

// Steps of a save, so each store can wrap the error in its own type.
template <class T>
IoResult<void> save_store_file(const T& store, const std::filesystem::path& path, FileMode mode) {
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return made;
  }
  auto text = kiv::json::write_pretty(kiv::json::to_value(store));
  if (!text) return std::unexpected(IoError::other("string is not valid UTF-8"));
  // Held from the look at the old content to the rename, so no other writer's bytes are replaced unseen.
  auto held = lock_for_write(path);
  if (!held) return std::unexpected(held.error());
  if (load_store_file<T>(path).second == StoreFileStatus::Unreadable) {
    if (auto aside = copy_aside_unreadable(*held, path, mode); !aside) return aside;
  }
  return write_atomic_held(*held, path, *text, mode);
}

}  // namespace kiv::store
