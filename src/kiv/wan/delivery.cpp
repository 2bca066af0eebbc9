/*
 * Looks up the agent's address, connects and writes one frame, turning each failure along the way
 * into false so that the caller can fall back.
 */
#include "kiv/wan/delivery.hpp"

#include "kiv/platform/tcp_connect.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/wan/delivery_frame.hpp"

namespace kiv::wan {

bool deliver_tcp(std::string_view agent_id, std::string_view header, std::string_view body,
                 const std::filesystem::path& registry_dir) {
  if (!delivery_frame_fits(header.size(), body.size())) return false;
  auto address = store::agents_lookup_address(agent_id, registry_dir);
  if (!address) return false;
  auto addr = platform::parse_socket_addr(*address);
  if (!addr) return false;

  auto conn = platform::tcp_connect_timeout(*addr, kDeliveryConnectTimeout);
  if (!conn) {
    auto pid = store::agents_pid_of(agent_id, registry_dir);
    // A failed connection alone does not cost an agent its row; the recorded process must also be
    // gone.
    if (pid && !store::pid_alive(*pid)) (void)store::agents_remove(agent_id, registry_dir);
    return false;
  }
  // The deadline is a fixed point in time set after connecting, so connection time does not use it
  // up.
  conn->set_write_deadline(std::chrono::steady_clock::now() + kDeliverySendTimeout);
  return write_delivery_frame(*conn, header, body).has_value();
}

}  // namespace kiv::wan
