// Complete nodes inside this process: a network host on loopback and a broker on its own local socket, served
// by a detached accept thread, plus the client-side steps the two-node scenarios drive them with. Everything
// runs on the calling scenario's thread and fails it with the expectation texts shown beside each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kiv/broker/broker.hpp"
#include "kiv/ipc/brain_client.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/wan/funnel.hpp"
#include "kiv/wan/registry_host.hpp"

namespace kiv::scenarios {

// Relays off, a fresh in-memory key, no membership, loopback, no local discovery.
net::NetHostConfig net_host_config();
// "net host start", "bind broker", "accept thread".
broker::SessionBrokerPtr start_node(const std::string& sock_name, const std::filesystem::path& node_dir);
// "kiv-daemon-d5a-{pid}-{n}.sock"
std::string sock_name();
// 300 attempts 10 ms apart ("brain could not connect").
ipc::BrainClient connect_brain(const std::string& sock_name);
// The first stream the receiving broker lists, and its remote node id ("net-streams",
// "stream never appeared at the receiver's broker").
std::pair<uint64_t, std::string> wait_stream(ipc::BrainClient& client);
// Feeds the stream's data to the WAN funnel until its end ("read event", "broker error: {}").
std::vector<wan::WanOutcome> drain_feed(ipc::BrainClient& client, uint64_t stream_id, const std::string& origin,
                                        const std::filesystem::path& agents_root, const wan::RegistryHost& registry);

}  // namespace kiv::scenarios
