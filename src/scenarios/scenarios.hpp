// The scenario table and the scenario functions it runs. Each function takes nothing and fails by throwing
// (see check.hpp); the harness runs the table's rows in parallel by default.
#pragma once

#include <span>

#include "scenarios/harness.hpp"

namespace kiv::scenarios {

void wan_message_lands_exactly_once_under_transport_origin();
void receiver_restart_replays_feed_without_double_delivery();
void wan_user_msg_from_unproven_origin_is_restamped_at_the_funnel();

// The rows in report order.
std::span<const Scenario> scenario_table();

}  // namespace kiv::scenarios
