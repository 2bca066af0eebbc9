// Helpers the scenarios share: placing an agent's perch on this machine and building WAN messages. They run on
// the calling scenario's thread and fail it with the expectation texts shown beside each.
#pragma once

#include <filesystem>
#include <string_view>

#include "kiv/wan/wan_message.hpp"

namespace kiv::scenarios {

// The agent's perch under the data home's owlery with an info.json of this process ("perch dir", "info.json").
// No agent registry row names it, so the funnel spools its messages.
std::filesystem::path perch_agent(std::string_view agent);

// A WAN message from "orvek".
wan::WanMessage wan_msg(std::string_view target, std::string_view body, std::string_view op_id);

}  // namespace kiv::scenarios
