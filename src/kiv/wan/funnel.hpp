// The WAN funnel: settles the fate of one WAN message that reached this node, given the node id of the
// connection that carried it. In order: reply window and access list (Refused), the target's perch (NoPerch),
// the spool's seen marks (Duplicate), re-stamping of "user-msg" envelopes from origins that are not proven
// gateways, then a TCP push to the live agent (DeliveredTcp) or the spool (Spooled). No state and no lock of its
// own: every call re-reads the files it consults, and exactly-once storage rests on the spool's transaction.
// A spool step that fails because the database stayed locked is run again, up to SpoolRetry::attempts in all;
// one still locked after that ends the call as SpoolBusy, with a SPOOL_BUSY line, never as NoPerch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/wan/registry_host.hpp"
#include "kiv/wan/wan_message.hpp"

namespace kiv::wan {

// SpoolBusy: the target's spool stayed locked by other writers through every attempt; nothing was stored, and
// the op id was not marked, so the sender's next copy is not a duplicate.
enum class WanOutcome : uint8_t {
  DeliveredTcp = 0,
  Spooled = 1,
  Duplicate = 2,
  Refused = 3,
  NoPerch = 4,
  SpoolBusy = 5,
};

// The variant name: "DeliveredTcp", "Spooled", "Duplicate", "Refused", "NoPerch", "SpoolBusy".
std::string_view to_string(WanOutcome outcome);

inline constexpr uint32_t kSpoolBusyAttempts = 3;

// How a busy spool is retried.
struct SpoolRetry {
  // The busy timeout of each spool connection; none: busy_timeout() (KIV_REGISTRY_BUSY_TIMEOUT_MS).
  std::optional<std::chrono::milliseconds> busy_timeout;
  // Attempts of one spool step in all while it keeps failing busy (at least one).
  uint32_t attempts = kSpoolBusyAttempts;
  // Runs between an attempt that failed busy and the next, with the failed one's number from 1; none: the next
  // starts at once, each attempt having waited out the busy timeout already.
  std::function<void(uint32_t)> between_attempts;
};

// What a delivery is judged with beside the message.
struct DeliverOptions {
  // The clock reading (milliseconds since the Unix epoch) the reply window is judged at; none: taken at the call.
  std::optional<uint64_t> now;
  SpoolRetry spool_retry;
};

// How long after an endpoint wrote to a node a message from that node counts as a reply.
inline constexpr uint64_t REPLY_WINDOW_MS = 900000;

// `dir` serves only as the agent registry's directory; the perch and the spool are always under the data
// home's owlery. Blocking (files, SQLite, up to 2 s of TCP connect); never fails otherwise.
WanOutcome deliver_wan(const WanMessage& msg, std::string_view origin, const std::filesystem::path& dir,
                       const RegistryHost& host, const DeliverOptions& options = {});

// The steps of deliver_wan.
bool recently_contacted(std::string_view target, std::string_view origin, uint64_t now);
// An access entry for the target that does not list the origin refuses it, unless the origin is this node or
// the message is a reply. An access.json that exists but cannot be read refuses every such origin, with one
// "ACCESS_STORE_UNREADABLE:" line.
bool access_refused(std::string_view target, std::string_view origin, bool replied);
// This node's id, only when node.key exists and loads; the funnel never creates a key.
std::optional<std::string> local_node_id_hex();
bool perch_has_info(std::string_view target);
bool proven_gateway_origin(std::span<const Instance> instances, std::string_view origin);
// The body unchanged, or, for a "user-msg" envelope from an unproven origin, the "msg" envelope with the same
// sender attribute and text. In a body of several lines every line that is such an envelope is re-stamped.
std::string restamp_body(std::string_view body, bool proven);

}  // namespace kiv::wan
