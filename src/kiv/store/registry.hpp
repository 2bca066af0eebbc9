// The agent registry <dir>/.registry (table agents: id, address, pid, started) of locally running agents that
// take WAN deliveries over TCP. This system only reads and deletes rows. Every call opens its own connection;
// no transaction spans a prune's reads and deletions, so concurrent prunes may both delete one id harmlessly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/store/db.hpp"

namespace kiv::store {

DbResult<Db> agents_open(const std::filesystem::path& dir);
// Absent on any failure, no row, or a pid outside 0..4294967295.
std::optional<uint32_t> agents_pid_of(std::string_view id, const std::filesystem::path& dir);
std::optional<std::string> agents_address_of(std::string_view id, const std::filesystem::path& dir);
// agents_prune_dead, then agents_address_of; a registry that cannot be read is said (AGENT_REGISTRY_UNREADABLE,
// the file, SQLite's text) at most once a second.
std::optional<std::string> agents_lookup_address(std::string_view id, const std::filesystem::path& dir);
DbResult<void> agents_remove(std::string_view id, const std::filesystem::path& dir);
// Deletes every row whose agent is not alive (agent_alive of its id and pid below dir).
DbResult<void> agents_prune_dead(const std::filesystem::path& dir);

}  // namespace kiv::store
