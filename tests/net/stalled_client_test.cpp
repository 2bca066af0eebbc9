// Clients of a network host that stop reading: each is served from the log at its own pace, so neither the
// host's runtime nor another client waits for them; the stream of one that is behind holds back its reading,
// so its sender is held (its sends meet the op bound) and the client, once it reads again, loses nothing.
#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/json/base64.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/testing/host_probe.hpp"
#include "support/eventually.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

std::optional<ipc::NetStreamInfo> info_of(const NetHostPtr& host, uint64_t stream_id) {
  for (const auto& s : host->list_streams())
    if (s.stream_id == stream_id) return s;
  return std::nullopt;
}


TEST(StalledClient, HoldsUpNeitherTheRuntimeNorAnotherClientAndLosesNothing) {
  NetHostConfig config;
  config.stream_log_bytes = 8 << 20;  // less than the stalled streams would keep
  auto started = start_net_host(std::move(config));
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr host = *started;
  host->set_op_bound(1s);
  const uint64_t conn = host->dial_loopback().first;
  // Two stalled clients, one for each runtime worker that a blocking write would hold, and one that reads.
  Pair stalled_pairs[2] = {open_pair(host, conn), open_pair(host, conn)};
  Pair live_pair = open_pair(host, conn);
  FrameSink stalled[2] = {FrameSink(FrameSink::Reading::Later), FrameSink(FrameSink::Reading::Later)};
  FrameSink live;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(host->subscribe_stream(stalled_pairs[i].log, stalled[i].writer, 0));
  ASSERT_TRUE(host->subscribe_stream(live_pair.log, live.writer, 0));

  // Far more than a socket buffer and the host's logs hold together: the stalled streams hold back, and a
  // send to each meets the op bound.
  const std::vector<uint8_t> chunk(kStreamChunkMax, 'z');
  size_t sent[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::optional<IoError> failed;
    for (int round = 0; round < 400 && !failed; ++round) {
      if (auto r = host->send_stream(stalled_pairs[i].send, chunk, false); r)
        sent[i] += chunk.size();
      else
        failed = r.error();
    }
    ASSERT_TRUE(failed) << "a stalled client's stream never held its sender back";
    EXPECT_EQ(failed->message, op_bound_exceeded(1s).message);
    // Ended (when the send that ran out of time was not cut off part-way, which ends the stream itself).
    (void)host->send_stream(stalled_pairs[i].send, {}, true, SendWait::Queued);
  }
  const std::string hello = "hello";
  ASSERT_TRUE(host->send_stream(live_pair.send, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
                                true));
  auto got = live.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.at("data_b64"), "aGVsbG8=");
  // Held back, the logs keep within the budget (each reader may have taken one chunk more).
  EXPECT_LE(testing::HostProbe::stream_log_bytes_held(*host), (8u << 20) + 2 * (kStreamChunkMax + kChunkRecordCost));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint64_t id = stalled_pairs[i].log;
    auto log = log_of(host, id);
    EXPECT_TRUE(log->subscribed());
    // Reading again: every chunk from 0, without a gap or an "error", then the end.
    stalled[i].start_reading();
    auto frames = stalled[i].until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    EXPECT_EQ(stalled[i].count("error"), 0u);
    ASSERT_GE(frames.size(), 2u);
    size_t bytes = 0;
    for (uint64_t s = 0; s + 1 < frames.size(); ++s) {
      ASSERT_EQ(frames[s].kind, "net-stream-data");
      ASSERT_EQ(frames[s].payload.at("seq"), s);
      bytes += json::b64_decode(frames[s].payload.at("data_b64").get<std::string>())->size();
    }
    EXPECT_EQ(frames.back().payload.at("next_seq"), frames.size() - 1);
    EXPECT_GE(bytes, sent[i]) << "a chunk of a successful send was lost";
    EXPECT_LT(bytes, sent[i] + chunk.size());
  }
}

// The host's stream logs keep at most the configured bytes together; a replay from 0 then replays the kept
// chunks from the oldest, then the end.
TEST(StreamLogBytes, AHostKeepsAtMostItsBoundAcrossItsStreams) {
  NetHostConfig config;
  config.stream_log_bytes = 3000;
  auto started = start_net_host(std::move(config));
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr host = *started;
  const uint64_t conn = host->dial_loopback().first;
  Pair pairs[2] = {open_pair(host, conn), open_pair(host, conn)};
  const std::vector<uint8_t> chunk(1000, 'q');
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : pairs) {
      const uint64_t before = info_of(host, p.log)->next_seq;
      ASSERT_TRUE(host->send_stream(p.send, chunk, false));
      ASSERT_TRUE(eventually([&] { return info_of(host, p.log)->next_seq > before; }));
    }
  }
  // The trim follows each append on the runtime, after the chunk is counted.
  ASSERT_TRUE(eventually([&] { return testing::HostProbe::stream_log_bytes_held(*host) <= 3000u; }));
  for (const auto& p : pairs) {
    auto [seqs, bytes] = log_of(host, p.log)->kept();
    ASSERT_FALSE(seqs.empty());
    EXPECT_GT(seqs.front(), 0u) << "the oldest chunks went";
    ASSERT_TRUE(host->send_stream(p.send, {}, true));
    FrameSink sub;
    ASSERT_TRUE(host->subscribe_stream(p.log, sub.writer, 0));
    auto frames = sub.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    EXPECT_EQ(sub.count("error"), 0u);
    ASSERT_EQ(seqs_of(frames, kData), seqs);
    EXPECT_EQ(frames.back().payload.at("next_seq"), seqs.back() + 1);
  }
}

}  // namespace
}  // namespace kiv::net
