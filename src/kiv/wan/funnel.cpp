#include "kiv/wan/funnel.hpp"

#include <system_error>

#include <fmt/format.h>

#include "kiv/base/diag.hpp"
#include "kiv/proto/endpoint_kind.hpp"
#include "kiv/proto/event_line.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/wan/delivery.hpp"

namespace kiv::wan {

std::string_view to_string(WanOutcome outcome) {
  switch (outcome) {
    case WanOutcome::DeliveredTcp: return "DeliveredTcp";
    case WanOutcome::Spooled: return "Spooled";
    case WanOutcome::Duplicate: return "Duplicate";
    case WanOutcome::Refused: return "Refused";
    case WanOutcome::NoPerch: return "NoPerch";
  }
  return "NoPerch";
}

bool recently_contacted(std::string_view target, std::string_view origin, uint64_t now) {
  return store::RecentOutbound::load().has_recent(target, origin, now, REPLY_WINDOW_MS);
}

std::optional<std::string> local_node_id_hex() {
  std::error_code ec;
  if (!std::filesystem::exists(store::node_key_path(), ec)) return std::nullopt;
  auto key = store::load_node_key();
  if (!key) return std::nullopt;
  return key->identity().to_hex();
}

bool access_refused(std::string_view target, std::string_view origin, bool replied) {
  if (auto local = local_node_id_hex(); local && *local == origin) return false;
  auto [access, status] = store::AccessStore::load_status();
  if (status == store::StoreFileStatus::Unreadable) {
    // A damaged access list must not open every endpoint to every node.
    if (replied) return false;
    diag_line(fmt::format("ACCESS_STORE_UNREADABLE: {} cannot be read; refusing WAN message for '{}' from {}",
                          escape_control(store::access_path().string()), escape_control(target),
                          escape_control(origin)));
    return true;
  }
  auto entry = access.find(target);
  if (!entry || replied) return false;
  return std::ranges::find(entry->nodes, origin) == entry->nodes.end();
}

bool perch_has_info(std::string_view target) {
  auto path = store::perch_info_path(target);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec) && !ec;
}

bool proven_gateway_origin(std::span<const Instance> instances, std::string_view origin) {
  for (const auto& i : instances) {
    if (i.node == origin && i.endpoint_type && proto::EndpointKind::parse(*i.endpoint_type).is_gateway()) return true;
  }
  return false;
}

std::string restamp_body(std::string_view body, bool proven) {
  if (proven) return std::string(body);
  auto line = proto::parse_event_line(body);
  if (!line || line->event_type != "user-msg") return std::string(body);
  return proto::render_msg_event(line->from().value_or(""), line->body);
}

WanOutcome deliver_wan(const WanMessage& msg, std::string_view origin, const std::filesystem::path& dir,
                       const RegistryHost& host) {
  return deliver_wan_at(msg, origin, dir, host, now_ms());
}

WanOutcome deliver_wan_at(const WanMessage& msg, std::string_view origin, const std::filesystem::path& dir,
                          const RegistryHost& host, uint64_t now) {
  const bool replied = recently_contacted(msg.target, origin, now);
  if (access_refused(msg.target, origin, replied)) return WanOutcome::Refused;
  if (!perch_has_info(msg.target)) return WanOutcome::NoPerch;

  auto perch = store::perch_dir(msg.target);
  if (!perch) return WanOutcome::NoPerch;
  auto seen = store::spool_seen(*perch, msg.op_id);
  if (!seen) return WanOutcome::NoPerch;
  if (*seen) return WanOutcome::Duplicate;

  const auto instances = host.instances_of(msg.from);
  const std::string stamped = restamp_body(msg.body, proven_gateway_origin(instances, origin));

  if (deliver_tcp(msg.target, msg.from, stamped, dir)) {
    (void)store::spool_mark_seen(*perch, msg.op_id);
    return WanOutcome::DeliveredTcp;
  }
  auto stored = store::spool_enqueue(*perch, msg.from, stamped, msg.op_id);
  if (!stored) return WanOutcome::NoPerch;
  return *stored ? WanOutcome::Spooled : WanOutcome::Duplicate;
}

}  // namespace kiv::wan
