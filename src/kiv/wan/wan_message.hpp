// One WAN message as it travels between nodes: four texts, no origin of its own. Who sent it is the node id of
// the connection that carried it, never anything the record says; an extra key such as a claimed origin is
// skipped when the record is read.
#pragma once

#include <string>

#include "kiv/json/record.hpp"

namespace kiv::wan {

struct WanMessage {
  std::string target;  // the receiving session's name on this node
  std::string from;    // the sender's own name for itself: reply metadata, never an authorization subject
  std::string body;    // possibly an event envelope line, which the funnel may re-stamp
  std::string op_id;   // the sender's operation id: the key of de-duplication in the target's spool

  bool operator==(const WanMessage&) const = default;

  static constexpr auto json_record = kiv::json::record<WanMessage>(
      "WanMessage", kiv::json::field("target", &WanMessage::target), kiv::json::field("from", &WanMessage::from),
      kiv::json::field("body", &WanMessage::body), kiv::json::field("op_id", &WanMessage::op_id));
};

}  // namespace kiv::wan
