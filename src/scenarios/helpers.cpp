/*
 * Builds fixtures for scenarios: an agent's perch directory on disk with its info.json, and a WAN
 * message filled from the arguments plus one fixed field.
 */
#include "scenarios/helpers.hpp"

#include "kiv/platform/process.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "scenarios/check.hpp"

namespace kiv::scenarios {

std::filesystem::path perch_agent(std::string_view agent) {
  auto dir = expect(store::perch_dir(agent), "perch dir");
  expect(store::create_private_dirs(dir), "perch dir");
  // Carries the pid of the process running the scenarios, not of a separate agent.
  auto info = store::InfoJson::make(std::string(agent), "now", platform::current_pid(), "sess", "ready_agent");
  expect(store::write_info(dir, info), "info.json");
  return dir;
}

wan::WanMessage wan_msg(std::string_view target, std::string_view body, std::string_view op_id) {
  return wan::WanMessage{std::string(target), "orvek", std::string(body), std::string(op_id)};
}

}  // namespace kiv::scenarios
