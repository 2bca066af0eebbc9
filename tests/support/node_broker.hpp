// Talking to a kiv-test-node's broker as a brain client: connecting (the socket may take a moment to appear
// after READY) and one "pair-join" request, waited for to its reply.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "kiv/ipc/brain_client.hpp"
#include "kiv/ipc/net_payloads.hpp"
#include "support/node_process.hpp"

namespace kiv::testing_support {

inline ipc::BrainClient broker_client(const NodeProcess& node) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto client = ipc::BrainClient::connect_broker(node.socket(), 1);
    if (client) return std::move(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("brain could not connect to " + node.socket());
}

// Sends "pair-join" to the joiner's broker and reads until its reply; a failure to send or read comes back
// as a failed reply with that text.
inline ipc::PairJoinReply send_pair_join(const NodeProcess& joiner, const std::string& subnet, const std::string& code,
                                         const std::optional<json::Value>& responder) {
  auto client = broker_client(joiner);
  json::Value payload = json::Value::object();
  payload["subnet"] = subnet;
  payload["code"] = code;
  if (responder) payload["responder_addr"] = *responder;
  if (auto sent = client.send_request(ipc::kind::PairJoin, payload); !sent)
    return ipc::PairJoinReply{false, "send failed", {}, sent.error().message};
  for (;;) {
    auto ev = client.next_event();
    if (!ev) return ipc::PairJoinReply{false, "read failed", {}, ev.error().message};
    if (auto* reply = std::get_if<ipc::PairJoinReply>(&*ev)) return *reply;
    if (auto* err = std::get_if<ipc::ErrorEvent>(&*ev)) return ipc::PairJoinReply{false, "error frame", {}, err->message};
  }
}

}  // namespace kiv::testing_support
