/*
 * Keeps subnet registries in memory behind a mutex and repairs their files when a machine returns
 * under a new node id. The repair reads the subnet's file, collects the stale ids, tombstones them
 * in the caller's roster, then rewrites the registry without them and adds them to
 * repair-evict.meta. Both files go through write_json_atomic, which takes the process mutex, then
 * the directory lock, writes a temporary file and renames it into place. The repair works on the
 * files alone and leaves the registries held by a RegistryHost as they are.
 */
#include "kiv/wan/registry_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/base/utf8.hpp"
#include "kiv/json/value.hpp"
#include "kiv/platform/atomic_rename.hpp"
#include "kiv/platform/file_lock.hpp"
#include "kiv/store/json_file.hpp"
#include "kiv/store/machine_id.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::wan {

namespace {

// Five tries have four pauses between them, so write_json_atomic asks for at most 20 + 40 + 80 +
// 160 = 300 ms of sleep.
constexpr int kRenameTries = 5;

// Registry files are rewritten by one ceremony at a time; this also keeps two writers in this process from
// sharing a temporary file.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

// The first 8 characters of an id from a joiner, escaped, then an ellipsis.
std::string quoted_id(std::string_view id) {
  // Text that is not valid UTF-8 has no character boundaries to respect, so it is cut after 8
  // bytes instead; an id shorter than that is taken whole.
  std::string_view head = is_valid_utf8(id) ? utf8_prefix(id, 8) : id.substr(0, std::min<size_t>(id.size(), 8));
  return escape_control(head) + "\u2026";
}

// The temporary is made fresh and the user's alone: whatever was left at its path (a link included) is removed
// first, and O_EXCL with O_NOFOLLOW refuses what appears there meanwhile.
IoResult<void> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error(fmt::format("remove {}", path.string()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_os_error(fmt::format("open {}", path.string()));
  size_t off = 0;
  // A write may take only part of the bytes, so the loop goes on from `off`; an interrupted call
  // is repeated, and one that writes nothing counts as a failure.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before the close, which could overwrite errno.
      auto err = n < 0 ? last_os_error(fmt::format("write {}", path.string()))
                       : std::unexpected(IoError::other("failed to write whole buffer"));
      ::close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  // The bytes must be on disk before the caller renames the file, or a crash could leave the final
  // name on incomplete content.
  if (::fsync(fd) != 0) {
    auto err = last_os_error(fmt::format("fsync {}", path.string()));
    ::close(fd);
    return err;
  }
  ::close(fd);
  return {};
}

// Makes a finished rename durable. This is best effort, since the new file is already in place; an
// empty path means the current directory, as the parent of a bare file name is empty.
void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Folds every read error into none, because the callers treat a missing and an unreadable file
// alike.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = store::read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Every id in repair-evict.meta, or nothing when it is missing or not an array of texts.
std::set<std::string> read_meta(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return {};
  auto ids = kiv::json::from_text<std::vector<std::string>>(*text);
  if (!ids) return {};
  return {ids->begin(), ids->end()};
}

}  // namespace

RegistryHost::RegistryHost(std::string node_name, std::filesystem::path registry_dir, store::EpochFile epoch,
                           std::optional<std::string> machine_name, std::optional<std::string> machine_id)
    : node_name_(std::move(node_name)),
      registry_dir_(std::move(registry_dir)),
      machine_name_(std::move(machine_name)),
      machine_id_(std::move(machine_id)),
      epoch_(std::move(epoch)) {}

// The spans from subnet_instances point into the map, so their elements are copied before the lock
// is released; a later set_registry cannot touch the result.
std::vector<Instance> RegistryHost::instances_of(std::string_view endpoint) const {
  std::lock_guard lock(registries_mu_);
  std::vector<Instance> out;
  for (const auto& [key, registry] : registries_) {
    auto list = subnet_instances(registry, endpoint);
    out.insert(out.end(), list.begin(), list.end());
  }
  return out;
}

void RegistryHost::set_registry(std::string key, SubnetRegistry registry) {
  std::lock_guard lock(registries_mu_);
  registries_.insert_or_assign(std::move(key), std::move(registry));
}

// The host holds mutexes and can be neither copied nor moved; returning the freshly built value
// constructs it directly in the caller's object.
RegistryHost open_registry_host(std::string_view node_name) {
  auto epoch = store::read_epoch();
  auto dir = store::registry_dir();
  auto name = store::machine_name();
  auto id = store::machine_id();
  return RegistryHost(std::string(node_name), std::move(dir), std::move(epoch), std::move(name), std::move(id));
}

std::vector<std::string> stale_nodes_of_machine(const SubnetRegistry& registry, std::string_view label,
                                                std::string_view machine_id, std::string_view new_node) {
  std::vector<std::string> out;
  for (const auto& [name, list] : registry.by_id) {
    for (const auto& i : list) {
      // An instance without a label or machine id compares unequal to any text, so it is never
      // taken for this machine.
      if (i.node == new_node || i.node_label != label || i.machine_id != machine_id) continue;
      // The linear search drops repeats while keeping the order of first appearance, which a set
      // would lose.
      if (std::ranges::find(out, i.node) == out.end()) out.push_back(i.node);
    }
  }
  return out;
}

std::string machine_rekeyed_line(std::string_view subnet, std::string_view label, std::string_view machine_id,
                                 std::string_view old_node, std::string_view new_node) {
  return fmt::format(
      "MACHINE_REKEYED:{} machine '{}' (id {}): last seen as {}, now presents {} (roster tombstoned \u2014 "
      "awareness only, not a block)",
      escape_control(subnet), escape_control(label), quoted_id(machine_id), quoted_id(old_node),
      quoted_id(new_node));
}

std::vector<EvictedNode> evict_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                                               std::string_view new_node, std::string_view label,
                                               std::string_view machine_id,
                                               const std::filesystem::path& registry_dir) {
  auto path = subnet_registry_path(registry_dir, subnet);
  if (!path) return {};
  auto text = read_text(*path);
  if (!text) return {};
  auto registry = kiv::json::from_text<SubnetRegistry>(*text);
  if (!registry) return {};

  auto stale = stale_nodes_of_machine(*registry, label, machine_id, new_node);
  // Up to here nothing has been changed, so each early return leaves the roster and both files
  // untouched.
  if (stale.empty()) return {};

  std::vector<EvictedNode> out;
  for (const auto& id : stale) {
    roster.add_tombstone(subnet, id, fmt::format("{}", now_ms()));
    diag_line(machine_rekeyed_line(subnet, label, machine_id, id, new_node));
    out.push_back(EvictedNode{std::string(label), std::string(machine_id), id, std::string(new_node)});
  }

  // The tombstones and the returned list stand whatever becomes of the two writes below, whose
  // results are dropped.
  registry->remove_nodes(stale);
  if (auto pretty = kiv::json::write_pretty(kiv::json::to_value(*registry))) (void)write_json_atomic(*path, *pretty);

  auto meta_path = repair_evict_meta_path(registry_dir);
  auto meta = read_meta(meta_path);
  // Ids of earlier repairs are kept. The set sorts them and removes repeats: a file holding ["b"]
  // and stale ids b and a give ["a", "b"].
  meta.insert(stale.begin(), stale.end());
  kiv::json::Value ids = kiv::json::Value::array();
  for (const auto& id : meta) ids.push_back(id);
  if (auto pretty = kiv::json::write_pretty(ids)) (void)write_json_atomic(meta_path, *pretty);
  return out;
}

// The temporary stays in the target's directory, so the rename does not cross file systems. For
// example, lab.json gives lab.json.tmp and repair-evict.meta gives repair-evict.json.tmp. Paths
// that differ only in their extension share one temporary, so writers must take turns.
std::filesystem::path json_atomic_temp_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, std::string_view bytes) {
  return write_json_atomic(path, bytes, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

IoResult<void> write_json_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 const store::SleepFn& sleep) {
  // Both this mutex and the directory lock are held until the return, pauses included, so no other
  // writer that takes them can replace the temporary between its writing and its renaming.
  std::lock_guard lock(write_mutex());
  auto tmp = json_atomic_temp_path(path);
  // Registry hosts of other processes on this data home write the same files.
  auto held = platform::lock_directory_exclusive(tmp.parent_path());
  if (!held) return std::unexpected(held.error());
  if (auto written = write_whole(tmp, bytes); !written) {
    (void)::unlink(tmp.c_str());  // a full disk leaves no empty temporary behind
    return written;
  }
  IoResult<void> renamed;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    renamed = platform::rename_replace(tmp, path);
    if (renamed) {
      // The directory is synced only after the rename, since it is the changed directory entry
      // that has to reach the disk.
      sync_dir(path.parent_path());
      return renamed;
    }
    if (attempt + 1 < kRenameTries) sleep(std::chrono::milliseconds(20 << attempt));
  }
  return renamed;
}

std::optional<std::filesystem::path> subnet_registry_path(const std::filesystem::path& registry_dir,
                                                          std::string_view subnet) {
  if (!store::is_valid_perch_name(subnet)) return std::nullopt;
  return registry_dir / fmt::format("{}.json", subnet);
}

std::filesystem::path repair_evict_meta_path(const std::filesystem::path& registry_dir) {
  return registry_dir / "repair-evict.meta";
}

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to an unsigned type would wrap to a huge time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace kiv::wan
