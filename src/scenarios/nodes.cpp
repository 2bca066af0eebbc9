/*
 * Starts broker nodes in this process and plays the client's side against them. start_node binds
 * the broker before its accept thread starts, and connect_brain retries because that thread may
 * not be serving yet. A scenario then waits for a stream, subscribes to it itself, and lets
 * drain_feed turn the bytes into records and funnel outcomes. The connect and stream waits are
 * bounded polls, while drain_feed runs until the stream ends or something fails.
 */
#include "scenarios/nodes.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/invariant.hpp"
#include "kiv/base/thread_spawner.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/platform/process.hpp"
#include "scenarios/check.hpp"
#include "scenarios/home.hpp"

namespace kiv::scenarios {

net::NetHostConfig net_host_config() {
  net::NetHostConfig config;
  config.relay = quic::RelayChoice::disabled();
  config.node_key = proto::NodeKey::generate();
  config.bind_mode = quic::BindMode::loopback();
  config.no_mdns = true;
  return config;
}

broker::SessionBrokerPtr start_node(const std::string& sock_name, const std::filesystem::path& node_dir) {
  auto host = expect(net::start_net_host(net_host_config()), "net host start");
  auto node = expect(broker::bind_broker(sock_name, node_dir / "effects.log", std::move(host)), "bind broker");
  try {
    // The lambda copies node, so the detached thread has its own handle after start_node returns;
    // run_guarded keeps a broken invariant from leaving this thread.
    spawn_detached([node] { run_guarded("broker accept loop", [&] { (void)broker::serve(node); }); });
  } catch (const std::system_error& e) {
    fail(fmt::format("accept thread: {}", e.what()));
  }
  return node;
}

std::string sock_name() {
  return fmt::format("kiv-daemon-d5a-{}-{}.sock", platform::current_pid(), next_name_seq());
}

ipc::BrainClient connect_brain(const std::string& name) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto client = ipc::BrainClient::connect_broker(name, 1);
    if (client) return std::move(*client);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("brain could not connect");
}

std::pair<uint64_t, std::string> wait_stream(ipc::BrainClient& client) {
  // 400 rounds of 5 ms give about two seconds of sleep, plus the time the calls take.
  for (int round = 0; round < 400; ++round) {
    auto streams = expect(client.net_streams(), "net-streams");
    if (!streams.empty()) return {streams.front().stream_id, streams.front().remote_id_hex};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fail("stream never appeared at the receiver's broker");
}

std::vector<wan::WanOutcome> drain_feed(ipc::BrainClient& client, uint64_t stream_id, const std::string& origin,
                                        const std::filesystem::path& agents_root, const wan::RegistryHost& registry) {
  // The reader holds an unfinished line between chunks, so one reader has to see the whole stream
  // in order.
  auto reader = net::ndjson_reader_new<wan::WanMessage>();
  std::vector<wan::WanOutcome> outcomes;
  for (;;) {
    auto event = expect(client.next_event(), "read event");
    if (auto* data = std::get_if<ipc::brain::NetStreamData>(&event)) {
      if (data->stream_id != stream_id) continue;
      for (const auto& msg : reader.push_chunk(data->data))
        outcomes.push_back(wan::deliver_wan(msg, origin, agents_root, registry));
    } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&event)) {
      // The end of another stream is ignored, as are event kinds not named in this chain.
      if (eof->stream_id == stream_id) return outcomes;
    } else if (auto* err = std::get_if<ipc::ErrorEvent>(&event)) {
      fail(fmt::format("broker error: {}", err->message));
    }
  }
}

}  // namespace kiv::scenarios
