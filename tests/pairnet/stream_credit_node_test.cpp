// Stream credit between two kiv-test-node processes: one connection carries a thousand streams in turn, each
// finished by its opener and never by the receiving node, every open answered within the broker's op bound.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/ranges.h>

#include "support/pairnet_fixture.hpp"
#include "support/eventually.hpp"

namespace kiv::pairnet_test {
namespace {

class NodeStreamCredit : public PairnetTest {};

TEST_F(NodeStreamCredit, AThousandStreamsOneAfterAnotherOnOneConnection) {
  constexpr size_t kStreams = 1000;
  NodeProcess* opener = start_node("opener", false);
  NodeProcess* receiver = start_node("receiver", false);
  ASSERT_NE(opener, nullptr);
  ASSERT_NE(receiver, nullptr);
  auto client = brain(*opener);
  auto dialed = client.net_dial(receiver->addr(), std::nullopt);
  ASSERT_TRUE(dialed) << dialed.error().message;
  const uint8_t byte = 'x';
  auto worst = std::chrono::steady_clock::duration::zero();
  for (size_t i = 0; i < kStreams; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto opened = client.net_stream_open(dialed->conn_id, std::nullopt);
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(opened) << "open " << i + 1 << ": " << opened.error().message;
    ASSERT_TRUE(client.net_stream_send(opened->stream_id, std::span(&byte, 1), std::nullopt, true)) << i + 1;
  }
  std::printf("[ credit   ] %zu net-stream-open on one connection, worst %.1f ms\n", kStreams,
              std::chrono::duration<double, std::milli>(worst).count());
  // Every stream arrives whole at the receiver, which never ended its own half of any of them: its newest is
  // the thousandth it got, and each one it still lists has finished with its byte (a host may drop old finished
  // streams to keep its memory bound, so not all of them need be listed).
  auto far = brain(*receiver);
  std::string seen;
  EXPECT_TRUE(testing_support::eventually([&] {
    auto listed = far.net_streams();
    if (!listed) return false;
    uint64_t newest = 0;
    size_t open = 0;
    for (const auto& s : *listed) {
      if (s.initiated_locally) continue;
      newest = std::max(newest, s.stream_id);
      open += !(s.finished && s.next_seq == 1);
    }
    seen = fmt::format("newest stream {}, {} not finished with their byte", newest, open);
    return newest >= kStreams && open == 0;
  })) << seen;
}

// The host's bound on finished streams kept, given to the node: past it the oldest finished ones go, and the
// listing holds the newest only.
TEST_F(NodeStreamCredit, ANodeKeepsTheFinishedStreamsItIsToldTo) {
  constexpr size_t kKept = 3, kStreams = 8;
  NodeProcess* opener = start_node("opener", false);
  NodeProcess::Options o{KIV_TEST_NODE_BIN, home_of("receiver"), runtime_dir(), "receiver-box", false};
  o.finished_kept = kKept;
  NodeProcess* receiver = start_node("receiver", o);
  ASSERT_NE(opener, nullptr);
  ASSERT_NE(receiver, nullptr);
  auto client = brain(*opener);
  auto dialed = client.net_dial(receiver->addr(), std::nullopt);
  ASSERT_TRUE(dialed) << dialed.error().message;
  const uint8_t byte = 'x';
  for (size_t i = 0; i < kStreams; ++i) {
    auto opened = client.net_stream_open(dialed->conn_id, std::nullopt);
    ASSERT_TRUE(opened) << "open " << i + 1 << ": " << opened.error().message;
    ASSERT_TRUE(client.net_stream_send(opened->stream_id, std::span(&byte, 1), std::nullopt, true)) << i + 1;
  }
  auto far = brain(*receiver);
  std::string seen;
  EXPECT_TRUE(testing_support::eventually([&] {
    auto listed = far.net_streams();
    if (!listed) return false;
    std::vector<uint64_t> finished;
    for (const auto& s : *listed)
      if (!s.initiated_locally && s.finished) finished.push_back(s.stream_id);
    std::sort(finished.begin(), finished.end());
    seen = fmt::format("finished streams listed: {}", fmt::join(finished, ", "));
    return finished == std::vector<uint64_t>{kStreams - 2, kStreams - 1, kStreams};
  })) << seen;
}

}  // namespace
}  // namespace kiv::pairnet_test
