// Clients of a network host that stop reading: each is served from the log at its own pace, so neither the
// host's runtime nor another client waits for them, and one is dropped with a notice only once the chunk it
// needs next has left the log.
#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/net/net_host.hpp"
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


TEST(StalledClient, HoldsUpNeitherTheRuntimeNorAnotherClientAndIsDroppedOnceTheLogLetsGo) {
  NetHostConfig config;
  config.stream_log_bytes = 8 << 20;  // far less than the stalled streams carry
  auto started = start_net_host(std::move(config));
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr host = *started;
  const uint64_t conn = host->dial_loopback().first;
  // Two stalled clients, one for each runtime worker that a blocking write would hold, and one that reads.
  Pair stalled_pairs[2] = {open_pair(host, conn), open_pair(host, conn)};
  Pair live_pair = open_pair(host, conn);
  FrameSink stalled[2] = {FrameSink(FrameSink::Reading::Later), FrameSink(FrameSink::Reading::Later)};
  FrameSink live;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(host->subscribe_stream(stalled_pairs[i].log, stalled[i].writer, 0));
  ASSERT_TRUE(host->subscribe_stream(live_pair.log, live.writer, 0));

  // Far more than a socket buffer and the host's logs hold together.
  const std::vector<uint8_t> chunk(kStreamChunkMax, 'z');
  for (int round = 0; round < 400; ++round)
    for (const auto& p : stalled_pairs) ASSERT_TRUE(host->send_stream(p.send, chunk, false));
  for (const auto& p : stalled_pairs) ASSERT_TRUE(host->send_stream(p.send, {}, true));
  const std::string hello = "hello";
  ASSERT_TRUE(host->send_stream(live_pair.send, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
                                true));
  auto got = live.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.at("data_b64"), "aGVsbG8=");

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const uint64_t id = stalled_pairs[i].log;
    auto log = log_of(host, id);
    ASSERT_TRUE(eventually([&] { return !log->subscribed(); })) << "a stalled subscriber was never dropped";
    auto info = info_of(host, id);
    ASSERT_TRUE(info);
    ASSERT_TRUE(eventually([&] {
      info = info_of(host, id);
      return info->finished;
    }));

    // Reading again: what it had been given, without a gap, then where to resubscribe from.
    stalled[i].start_reading();
    auto frames = stalled[i].until([](const ipc::Envelope& e) { return e.kind == "error"; });
    ASSERT_GE(frames.size(), 2u);
    const uint64_t delivered = frames.size() - 1;
    for (uint64_t s = 0; s < delivered; ++s) {
      ASSERT_EQ(frames[s].kind, "net-stream-data");
      ASSERT_EQ(frames[s].payload.at("seq"), s);
    }
    const std::string message = frames.back().payload.at("message").get<std::string>();
    const std::string prefix = stream_eviction_notice(id, 0);
    const std::string stem = prefix.substr(0, prefix.size() - 1);
    ASSERT_EQ(message.substr(0, stem.size()), stem) << message;
    const uint64_t resume = std::stoull(message.substr(stem.size()));
    ASSERT_GT(resume, delivered) << "dropped although the chunk it needed was still kept";
    ASSERT_LT(resume, info->next_seq);

    // A resubscription from there gets the chunks from there on, without a gap, then the end; when that chunk
    // has gone since, an "error" says what is gone, and one from the oldest kept gets the rest.
    const uint64_t oldest = std::max(resume, log->kept().first.front());
    if (oldest > resume) {
      FrameSink told;
      ASSERT_TRUE(host->subscribe_stream(id, told.writer, resume));
      auto frames = told.until([](const ipc::Envelope& e) { return e.kind == "error"; });
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload.at("message"), stream_gone_notice(id, resume, oldest));
    }
    FrameSink again;
    ASSERT_TRUE(host->subscribe_stream(id, again.writer, oldest));
    auto rest = again.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    ASSERT_EQ(rest.size(), info->next_seq - oldest + 1);
    for (uint64_t k = 0; k + 1 < rest.size(); ++k) ASSERT_EQ(rest[k].payload.at("seq"), oldest + k);
    EXPECT_EQ(rest.back().payload.at("next_seq"), info->next_seq);
  }
}

// The host's stream logs keep at most the configured bytes together; a replay from 0 is then told what is gone,
// and one from the oldest chunk kept replays the rest.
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
  ASSERT_TRUE(eventually([&] { return host->stream_log_bytes_held() <= 3000u; }));
  for (const auto& p : pairs) {
    auto [seqs, bytes] = log_of(host, p.log)->kept();
    ASSERT_FALSE(seqs.empty());
    EXPECT_GT(seqs.front(), 0u) << "the oldest chunks went";
    ASSERT_TRUE(host->send_stream(p.send, {}, true));
    FrameSink told;
    ASSERT_TRUE(host->subscribe_stream(p.log, told.writer, 0));
    auto gone = told.until([](const ipc::Envelope& e) { return e.kind == "error"; });
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].payload.at("message"), stream_gone_notice(p.log, 0, seqs.front()));
    FrameSink sub;
    ASSERT_TRUE(host->subscribe_stream(p.log, sub.writer, seqs.front()));
    auto frames = sub.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().payload.at("seq"), seqs.front());
  }
}

}  // namespace
}  // namespace kiv::net
