// A subscribe is answered whatever else happens to its stream meanwhile: clients subscribing to one finished
// stream at the same moment, while new finishes push the oldest finished streams without a subscriber out of
// the host. The subscribe itself fails because the stream was dropped, or the stream goes whole with its end to
// the client whose subscription stayed; one replaced gets what it had taken and nothing after it: never an
// "error" that no request of its own caused.
#include <algorithm>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/net/net_host.hpp"
#include "support/eventually.hpp"

namespace kiv::net {
namespace {

constexpr std::string_view kRaceEof = "net-stream-eof";
using testing_support::eventually;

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
    if (std::ranges::count(refused, 0) == 0) continue;
    const auto ended = [&] {
      for (size_t i = 0; i < kClients; ++i)
        if (!refused[i] && sinks[i]->count(kRaceEof) > 0) return true;
      return false;
    };
    EXPECT_TRUE(eventually(ended)) << "no client got the stream's end";
    for (size_t i = 0; i < kClients; ++i) {
      EXPECT_EQ(sinks[i]->count("error"), 0u) << "client " << i;
      EXPECT_LE(sinks[i]->count(kRaceEof), 1u) << "client " << i;
      const auto frames = sinks[i]->frames();
      EXPECT_EQ(seqs_of(frames, kData), range(0, seqs_of(frames, kData).size())) << "client " << i;
    }
  }
}

}  // namespace
}  // namespace kiv::net
