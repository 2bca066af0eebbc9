// SCENARIOS: name -> function, one row per line (the harness lists each row's source position).
#include "scenarios/scenarios.hpp"

#include <array>

namespace kiv::scenarios {

namespace {

constexpr std::array SCENARIOS = {
    scenario("receiver_restart_replays_feed_without_double_delivery", receiver_restart_replays_feed_without_double_delivery),
    scenario("wan_message_lands_exactly_once_under_transport_origin", wan_message_lands_exactly_once_under_transport_origin),
    scenario("wan_user_msg_from_unproven_origin_is_restamped_at_the_funnel",
             wan_user_msg_from_unproven_origin_is_restamped_at_the_funnel),
};

}  // namespace

std::span<const Scenario> scenario_table() { return SCENARIOS; }

}  // namespace kiv::scenarios
