// The registry host: a node's holder of subnet instance registries, asked by the WAN funnel for the instances
// registered under a sender's name, and the file-side repair the pairing responder runs when a machine joins
// again under a new node id (evict_rekeyed_machine). The registries map is guarded by one mutex, held only
// while copying in or out. The registry files (identity/registry/<subnet>.json, repair-evict.meta) are
// written through write_json_atomic; their read-modify-write relies on one ceremony running at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/io_error.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/wan/subnet_registry.hpp"

namespace kiv::wan {

struct EvictedNode {
  std::string label;
  std::string machine_id;
  std::string old_node;
  std::string new_node;
  bool operator==(const EvictedNode&) const = default;
};

class RegistryHost {
 public:
  RegistryHost(std::string node_name, std::filesystem::path registry_dir, store::EpochFile epoch,
               std::optional<std::string> machine_name, std::optional<std::string> machine_id);

  const std::string& node_name() const { return node_name_; }
  const std::filesystem::path& registry_dir() const { return registry_dir_; }
  const std::optional<std::string>& machine_name() const { return machine_name_; }
  const std::optional<std::string>& machine_id() const { return machine_id_; }

  // Copies of the instances listed under `endpoint` in every registry held, registries in key order.
  std::vector<Instance> instances_of(std::string_view endpoint) const;

  // Holds `registry` under `key`, replacing what was there. Nothing in the node calls it yet: the funnel's
  // proven-gateway rule has no registries to consult until something loads them.
  void set_registry(std::string key, SubnetRegistry registry);

 private:
  std::string node_name_;
  std::filesystem::path registry_dir_;
  std::optional<std::string> machine_name_;
  std::optional<std::string> machine_id_;

  mutable std::mutex labels_mu_;
  std::map<std::string, std::string> labels_;  // kept for whoever fills the registries; unused so far
  mutable std::mutex registries_mu_;
  std::map<std::string, SubnetRegistry> registries_;
  mutable std::mutex epoch_mu_;
  store::EpochFile epoch_;
};

// Reads the epoch file, the machine name and the machine id; never fails (absent values stay absent).
RegistryHost open_registry_host(std::string_view node_name);

// Removes from the subnet's registry file every other node id registered with this machine's label and machine
// id: each is tombstoned in `roster` (in memory), reported in one "MACHINE_REKEYED:" line and returned once.
// A missing or unparseable registry file, or a subnet name that cannot be a file name, changes nothing.
std::vector<EvictedNode> evict_rekeyed_machine(store::RosterStore& roster, std::string_view subnet,
                                               std::string_view new_node, std::string_view label,
                                               std::string_view machine_id,
                                               const std::filesystem::path& registry_dir);

// Node ids other than new_node whose instance carries both this label and this machine id, once each, in order
// of first appearance (endpoint names in key order, instances in list order).
std::vector<std::string> stale_nodes_of_machine(const SubnetRegistry& registry, std::string_view label,
                                                std::string_view machine_id, std::string_view new_node);

// Writes `bytes` to the path with its extension replaced by "json.tmp", then renames it over the path: five
// tries whatever the error, pausing 20, 40, 80 and 160 ms; after the fifth failure the temporary file stays.
IoResult<void> write_json_atomic(const std::filesystem::path& path, std::string_view bytes);
IoResult<void> write_json_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 const store::SleepFn& sleep);
std::filesystem::path json_atomic_temp_path(const std::filesystem::path& path);

// <dir>/<subnet>.json; none when the subnet name is not one normal path component.
std::optional<std::filesystem::path> subnet_registry_path(const std::filesystem::path& registry_dir,
                                                          std::string_view subnet);
std::filesystem::path repair_evict_meta_path(const std::filesystem::path& registry_dir);

// The diagnostic line of one eviction (without its line feed); text from the joiner is escaped.
std::string machine_rekeyed_line(std::string_view subnet, std::string_view label, std::string_view machine_id,
                                 std::string_view old_node, std::string_view new_node);

// Wall clock in milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();

}  // namespace kiv::wan
