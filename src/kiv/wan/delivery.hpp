// Agent delivery: pushes one message to a local agent that registered a TCP address in the agent registry.
// One connection per message, connect bounded by 2 s, the frame's writes by 5 s together, nothing read back.
// Answers only whether the whole frame was written; on the way it drops registry rows of agents that are gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace kiv::wan {

inline constexpr std::chrono::milliseconds kDeliveryConnectTimeout{2000};
// A listener that accepts but never reads must not hold the funnel's thread: the message is spooled instead.
inline constexpr std::chrono::milliseconds kDeliverySendTimeout{5000};

// True when the frame [from-header, body] was written whole to the agent's registered address. Never fails
// otherwise: no row, an address that is not numeric, a refused or timed-out connection, a failed or timed-out
// write, or a frame too large for its length fields all answer false.
bool deliver_tcp(std::string_view agent_id, std::string_view header, std::string_view body,
                 const std::filesystem::path& registry_dir);

}  // namespace kiv::wan
