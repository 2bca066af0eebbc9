// Full joins as a user runs them: a member and a fresh joiner, each a kiv-test-node process with its own data
// home and local discovery on, the join a "pair-join" request to the joiner's broker without an address, so
// the joiner finds the member by rendezvous. Stock timers; the member's subnet is in place before it starts,
// so its first meet pass serves it and no join waits for a step boundary.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kiv::bench {

// Microseconds from sending each request to its reply, one per join; or what went wrong. Uses `dir` for
// the homes and the nodes' shared runtime directory, and points this process's XDG_RUNTIME_DIR there.
std::expected<std::vector<double>, std::string> time_rendezvous_joins(const std::filesystem::path& dir, int joins);

}  // namespace kiv::bench
