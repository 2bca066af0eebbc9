// A subscribe is answered whatever else happens to its stream meanwhile: clients subscribing to one finished
// stream at the same moment, while new finishes push the oldest finished streams without a subscriber out of
// the host. Each one gets the stream whole and its end, or an "error" frame saying why not (another client's
// subscription replaced it), or the subscribe itself fails because the stream was dropped; never nothing.
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/net/net_host.hpp"

namespace kiv::net {
namespace {

constexpr std::string_view kRaceEof = "net-stream-eof";

TEST(SubscribeRace, EverySubscribeIsAnsweredWhileOthersSubscribeAndStreamsAreDropped) {
  constexpr size_t kRounds = 150;
  constexpr size_t kClients = 3;
  NetHostConfig config;
  config.finished_streams_kept = 4;
  auto started = start_net_host(config);
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr host = *started;
  const uint64_t conn = host->dial_loopback().first;
  const uint8_t byte[] = {'x'};
  // One stream finishing: it joins the finished ones and pushes the oldest without a subscriber out.
  auto finish_one = [&] {
    Pair p = open_pair(host, conn);
    EXPECT_TRUE(host->send_stream(p.send, byte, true));
    return p.log;
  };
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const uint64_t target = finish_one();
    std::vector<std::unique_ptr<FrameSink>> sinks;
    for (size_t i = 0; i < kClients; ++i) sinks.push_back(std::make_unique<FrameSink>());
    std::vector<char> refused(kClients, 0);  // not vector<bool>: each thread writes its own element
    std::barrier start(static_cast<std::ptrdiff_t>(kClients + 1));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        refused[i] = !host->subscribe_stream(target, sinks[i]->writer, 0).has_value();
      });
    }
    start.arrive_and_wait();
    for (int i = 0; i < 3; ++i) finish_one();
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < kClients; ++i) {
      if (refused[i]) continue;
      auto frames =
          sinks[i]->until([](const ipc::Envelope& e) { return e.kind == kRaceEof || e.kind == "error"; });
      ASSERT_FALSE(frames.empty()) << "client " << i << " got nothing";
      const auto seqs = seqs_of(frames, kData);
      if (frames.back().kind == kRaceEof) {
        EXPECT_EQ(seqs, std::vector<uint64_t>{0}) << "client " << i;
      } else {
        // What it had taken, then where to resume.
        EXPECT_EQ(seqs, range(0, seqs.size())) << "client " << i;
        EXPECT_EQ(frames.back().payload.at("message"), stream_replaced_notice(target, seqs.size()));
      }
    }
  }
}

}  // namespace
}  // namespace kiv::net
