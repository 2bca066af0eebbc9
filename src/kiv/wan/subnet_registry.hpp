// Subnet instance registry records: per subnet, which endpoints run on which nodes. One registry is one JSON
// file of the registry directory (see registry_host.hpp). Endpoint names and node labels are sorted maps,
// written in byte order; a map key repeated in the text keeps its later entry, a record field repeated fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/json/record.hpp"

namespace kiv::wan {

enum class Status { Active, Dormant, Suspended, Offline };

constexpr auto json_enum(Status) {
  return kiv::json::enum_def<Status>("Status", {{Status::Active, "Active"},
                                                {Status::Dormant, "Dormant"},
                                                {Status::Suspended, "Suspended"},
                                                {Status::Offline, "Offline"}});
}

// One instance of an endpoint. Written with the absent optionals and an empty `shell_adapters` left out.
struct Instance {
  std::string node;  // node id of the node it runs on (64 lowercase hex)
  Status status = Status::Active;
  uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;  // "gateway" marks a gateway

  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;

  static constexpr auto json_record = kiv::json::record<NodeLabel>(
      "NodeLabel", kiv::json::field("label", &NodeLabel::label), kiv::json::field("epoch", &NodeLabel::epoch));
};

struct SubnetRegistry {
  std::map<std::string, std::vector<Instance>> by_id;  // endpoint name (a WanMessage's `from`) -> instances
  std::map<std::string, NodeLabel> node_labels;        // carried through unchanged

  bool operator==(const SubnetRegistry&) const = default;

  // Removes every instance on one of `nodes`, keeping the others in order, then every endpoint name left with
  // no instance (also one that had none before). Returns how many instances went.
  size_t remove_nodes(std::span<const std::string> nodes);

  static constexpr auto json_record = kiv::json::record<SubnetRegistry>(
      "SubnetRegistry", kiv::json::field("by_id", &SubnetRegistry::by_id, kiv::json::Default),
      kiv::json::field("node_labels", &SubnetRegistry::node_labels, kiv::json::Default));
};

// The instances listed under an endpoint name; empty when the name is absent.
std::span<const Instance> subnet_instances(const SubnetRegistry& registry, std::string_view endpoint);

namespace detail {
// The member list of Instance; its writer keeps empty lists, which Codec<Instance> then leaves out.
struct InstanceFields : Instance {
  static constexpr auto json_record = kiv::json::record<InstanceFields>(
      "Instance", kiv::json::field("node", &InstanceFields::node), kiv::json::field("status", &InstanceFields::status),
      kiv::json::field("epoch", &InstanceFields::epoch),
      kiv::json::field("resources", &InstanceFields::resources, kiv::json::OmitNone),
      kiv::json::field("last_active_ms", &InstanceFields::last_active_ms, kiv::json::OmitNone),
      kiv::json::field("shell_adapters", &InstanceFields::shell_adapters, kiv::json::Default),
      kiv::json::field("node_label", &InstanceFields::node_label, kiv::json::OmitNone),
      kiv::json::field("machine_id", &InstanceFields::machine_id, kiv::json::OmitNone),
      kiv::json::field("endpoint_type", &InstanceFields::endpoint_type, kiv::json::OmitNone));
};
}  // namespace detail

}  // namespace kiv::wan

template <>
struct kiv::json::Codec<kiv::wan::Instance> {
  static constexpr std::string_view expecting = "struct Instance";
  static Value write(const kiv::wan::Instance& instance) {
    Value out = Codec<kiv::wan::detail::InstanceFields>::write(kiv::wan::detail::InstanceFields{instance});
    if (instance.shell_adapters.empty()) out.erase("shell_adapters");
    return out;
  }
  static ReadResult<kiv::wan::Instance> read(const Value& value) {
    auto r = Codec<kiv::wan::detail::InstanceFields>::read(value);
    if (!r) return std::unexpected(r.error());
    return kiv::wan::Instance(std::move(*r));
  }
};
