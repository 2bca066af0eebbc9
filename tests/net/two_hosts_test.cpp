// Two nodes on two hosts of one link (two network namespaces joined by a veth pair), bound on the same port
// on every interface: each reports its loopback first, which the other host reaches only itself at. Each dials
// the other by the address the other reports, and a stream's bytes arrive under the dialer's proven id. The
// dial by the whole list is timed against one by the link address alone (the loopback candidates in front must
// not hold the race back); the figures are printed, not asserted.
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "kiv/ipc/brain_client.hpp"
#include "kiv/quic/quic.hpp"
#include "support/pairnet_fixture.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing_support::NamespacePair;
using testing_support::NodeProcess;

class TwoHosts : public pairnet_test::PairnetTest {};

std::string text_of(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

// What the node at the far end of `brain` receives on the first stream from `origin_hex`, up to its end.
std::string receive_stream(ipc::BrainClient& brain, const std::string& origin_hex) {
  uint64_t stream = 0;
  std::string failed;
  const bool appeared = testing_support::eventually([&] {
    auto streams = brain.net_streams();
    if (!streams) {
      failed = "net-streams: " + streams.error().message;
      return true;
    }
    for (const auto& s : *streams)
      if (s.remote_id_hex == origin_hex && !s.initiated_locally) stream = s.stream_id;
    return stream != 0;
  });
  if (!failed.empty()) return failed;
  if (!appeared) return "no stream from the dialer appeared";
  if (auto s = brain.net_stream_subscribe(stream, 0); !s) return "subscribe: " + s.error().message;
  std::string got;
  for (;;) {
    auto event = brain.read_event(30s);
    if (!event) return "read: " + event.error().message;
    if (auto* data = std::get_if<ipc::brain::NetStreamData>(&*event); data && data->stream_id == stream) {
      got.append(data->data.begin(), data->data.end());
    } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&*event); eof && eof->stream_id == stream) {
      return got;
    } else if (auto* err = std::get_if<ipc::ErrorEvent>(&*event)) {
      return "broker error: " + err->message;
    }
  }
}

TEST_F(TwoHosts, NodesDialEachOtherByTheAddressesTheyReport) {
  NamespacePair hosts;
  if (!hosts.ok()) GTEST_SKIP() << "cannot create network namespaces here: " << hosts.error();
  constexpr uint16_t kPort = 7700;
  std::array<NodeProcess, 2> nodes;
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "left" : "right";
    NodeProcess::Options o{KIV_TEST_NODE_BIN, home_of(name), runtime_dir(), name + "-box", false, kPort,
                           hosts.inside(i, {})};
    ASSERT_TRUE(nodes[i].start(o)) << name << ": " << nodes[i].error();
  }
  for (size_t i = 0; i < 2; ++i) {
    auto reported = quic::endpoint_addr_from_json(nodes[i].addr());
    ASSERT_TRUE(reported) << reported.error();
    // The trap: the list starts with an address the other host reaches only itself at.
    ASSERT_TRUE(reported->addrs.front().address().is_loopback()) << text_of(nodes[i].addr());
    bool has_link = false;
    for (const auto& a : reported->addrs) has_link |= a.address().to_string() == hosts.address(i);
    ASSERT_TRUE(has_link) << text_of(nodes[i].addr());
  }

  for (size_t from = 0; from < 2; ++from) {
    const size_t to = 1 - from;
    SCOPED_TRACE(from == 0 ? "left dials right" : "right dials left");
    auto dialer = brain(nodes[from]);
    auto dialed = dialer.net_dial(nodes[to].addr(), std::nullopt);
    ASSERT_TRUE(dialed) << dialed.error().message;
    EXPECT_EQ(dialed->remote_id_hex, nodes[to].node_id());
    EXPECT_NE(text_of(dialed->remote_addr).find(hosts.address(to)), std::string::npos)
        << text_of(dialed->remote_addr);
    auto opened = dialer.net_stream_open(dialed->conn_id, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    const std::string text = fmt::format("hello from {}\n", hosts.name(from));
    std::vector<uint8_t> bytes(text.begin(), text.end());
    ASSERT_TRUE(dialer.net_stream_send(opened->stream_id, bytes, std::nullopt, true));
    auto receiver = brain(nodes[to]);
    EXPECT_EQ(receive_stream(receiver, nodes[from].node_id()), text);
  }

  auto full = quic::endpoint_addr_from_json(nodes[1].addr());
  ASSERT_TRUE(full) << full.error();
  quic::EndpointAddr link_only = *full;
  std::erase_if(link_only.addrs, [&](const quic::SocketAddr& a) { return a.address().to_string() != hosts.address(1); });
  ASSERT_EQ(link_only.addrs.size(), 1u);
  auto dialer = brain(nodes[0]);
  std::vector<double> by_list, by_link;
  for (int round = 0; round < 5; ++round) {
    for (auto* which : {&by_list, &by_link}) {
      const json::Value addr = which == &by_list ? nodes[1].addr() : quic::endpoint_addr_to_json(link_only);
      const auto start = std::chrono::steady_clock::now();
      auto dialed = dialer.net_dial(addr, std::nullopt);
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(dialed) << dialed.error().message;
      which->push_back(took.count());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("dial across the link, median of 5: by the reported list %.1f ms, by the link address %.1f ms\n",
              median(by_list), median(by_link));
}

}  // namespace
}  // namespace kiv::net
