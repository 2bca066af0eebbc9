// Two network hosts on an impaired UDP path (drops, duplicates, reordering in both directions): a thousand
// WAN messages on one stream all arrive, each exactly once and in order.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"

#include "kiv/json/base64.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/testing/impaired_host.hpp"
#include "kiv/quic/testing/impair.hpp"
#include "kiv/wan/wan_message.hpp"
#include "support/eventually.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

// Returns null, with the test failed, when the host does not start, so the caller checks the
// pointer before using it. Each host gets an Impairer of its own, so the two directions are
// impaired independently of each other.
NetHostPtr impaired_host(uint64_t seed) {
  auto host = testing::start_net_host_sending(
      NetHostConfig{}, std::make_shared<quic::testing::Impairer>(quic::testing::Impairment{0.05, 0.05, 0.10, seed}));
  EXPECT_TRUE(host) << host.error().message;
  return host ? *host : nullptr;
}

TEST(ImpairedPath, AThousandWanMessagesLandOnceEachUnderLossDuplicationAndReordering) {
  auto a = impaired_host(17);
  auto b = impaired_host(42);
  ASSERT_TRUE(a && b);
  // A handshake at this loss rate may need several retransmissions; the test bounds the whole run instead.
  a->set_op_bound(60s);
  auto addr = quic::endpoint_addr_from_json(b->own_addr());
  ASSERT_TRUE(addr);
  auto started = std::chrono::steady_clock::now();
  auto dialed = a->dial_peer(*addr);
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto sid = a->open_stream(dialed->first);
  ASSERT_TRUE(sid) << sid.error().message;
  constexpr size_t kMessages = 1000;
  for (size_t i = 0; i < kMessages; ++i) {
    auto line = to_line(wan::WanMessage{"inbox", "a", fmt::format("message {}", i), fmt::format("op-{}", i)});
    // Only the last message, i = 999, carries the finish flag; without it the stream would never
    // be listed as finished and the wait below would run out.
    auto r = a->send_stream(*sid, {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, i + 1 == kMessages);
    ASSERT_TRUE(r) << i << ": " << r.error().message;
  }
  // Once the stream has ended at b, the subscription from sequence 0 below is a pure replay of
  // what b logged, and its end frame is certain to come.
  ASSERT_TRUE(eventually(
      [&] {
        auto list = b->list_streams();
        return list.size() == 1 && list[0].finished;
      },
      120s)) << "the stream did not end at the receiver";

  FrameSink sub;
  ASSERT_TRUE(b->subscribe_stream(b->list_streams()[0].stream_id, sub.writer, 0));
  // The end frame follows the data frames, so seeing it means the whole replay is in. Counting
  // leaves the frames in the sink for the loop below, where until() would have taken them out.
  ASSERT_TRUE(eventually([&] { return sub.count("net-stream-eof") == 1; }, 60s));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("1000 messages over the impaired path in %lld ms\n", static_cast<long long>(took.count()));

  // One reader serves all the frames, because a QUIC stream keeps no message boundaries: a chunk
  // may stop in the middle of a line that the next one completes.
  auto reader = ndjson_reader_new<wan::WanMessage>();
  std::vector<std::string> ops;
  for (const auto& f : sub.frames()) {
    if (f.kind != "net-stream-data") continue;
    auto bytes = json::b64_decode(f.payload["data_b64"].get<std::string>());
    ASSERT_TRUE(bytes);
    for (const auto& m : reader.push_chunk({reinterpret_cast<const char*>(bytes->data()), bytes->size()})) {
      ops.push_back(m.op_id);
    }
  }
  // The count comes first and is fatal: it catches a lost or repeated message, and it keeps the
  // index below in range.
  ASSERT_EQ(ops.size(), kMessages);
  for (size_t i = 0; i < kMessages; ++i) EXPECT_EQ(ops[i], fmt::format("op-{}", i));
}

}  // namespace
}  // namespace kiv::net
