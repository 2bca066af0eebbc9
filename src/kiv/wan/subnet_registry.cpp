/*
 * Looks up and prunes the endpoint lists of a registry in memory; storing the result is left to
 * the caller.
 */
#include "kiv/wan/subnet_registry.hpp"

#include <algorithm>

namespace kiv::wan {

size_t SubnetRegistry::remove_nodes(std::span<const std::string> nodes) {
  size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    auto& list = it->second;
    const size_t before = list.size();
    std::erase_if(list, [&](const Instance& i) { return std::ranges::find(nodes, i.node) != nodes.end(); });
    removed += before - list.size();
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = list.empty() ? by_id.erase(it) : std::next(it);
  }
  return removed;
}

std::span<const Instance> subnet_instances(const SubnetRegistry& registry, std::string_view endpoint) {
  auto it = registry.by_id.find(std::string(endpoint));
  if (it == registry.by_id.end()) return {};
  // The span views the registry's own list and is valid only while that list is unchanged.
  return it->second;
}

}  // namespace kiv::wan
