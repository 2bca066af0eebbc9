#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/presence_log.hpp"
#include "kiv/net/stream_log.hpp"

namespace kiv::net {
namespace {



TEST(PresenceLog, ReplayThenLive) {
  PresenceLog log;
  log.publish("connected", 1, "aa");
  log.publish("connected", 2, "bb");
  log.publish("disconnected", 1, "aa");
  FrameSink sub;
  log.attach(sub.writer, 0);
  log.publish("connected", 3, "cc");
  auto frames = sub.until(kPresence, "seq", 3);
  EXPECT_EQ(seqs_of(frames, kPresence), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(frames[0].payload.dump(), R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"aa"})");

  FrameSink late;
  log.attach(late.writer, 10);
  log.publish("connected", 4, "dd");
  EXPECT_EQ(seqs_of(late.until(kPresence, "seq", 4), kPresence), (std::vector<uint64_t>{4}));
  // Replaced before seq 4 was published, and everything queued before that has arrived.
  EXPECT_TRUE(sub.frames().empty());
  EXPECT_FALSE(log.detach(sub.writer.get()));  // an old client's clean-up leaves the newer subscription
  EXPECT_TRUE(log.detach(late.writer.get()));
}

// The replay is read from the log as the subscriber goes, so it is awaited before the next event lets the
// oldest go.
TEST(PresenceLog, KeepsTheNewest4096) {
  PresenceLog log;
  for (uint64_t i = 0; i < 4097; ++i) log.publish("connected", i, "x");
  FrameSink sub;
  log.attach(sub.writer, 0);
  EXPECT_EQ(seqs_of(sub.until(kPresence, "seq", 4096), kPresence), range(1, 4097));
  log.publish("connected", 4097, "x");
  EXPECT_EQ(seqs_of(sub.until(kPresence, "seq", 4097), kPresence), (std::vector<uint64_t>{4097}));
}

// A subscriber that stops reading stays subscribed while the log keeps the event it needs next, and is dropped
// when that event leaves the log; once it reads again it gets every event it had taken, without a gap, then a
// notice naming the oldest event kept, from where a resubscription gets the rest.
TEST(PresenceLog, ASubscriberThatStopsReadingIsEvictedWhenItsNextEventLeavesTheLog) {
  PresenceLog log;
  FrameSink stalled(FrameSink::Reading::Later);
  log.attach(stalled.writer, 0);
  uint64_t published = 0;
  for (; published < 100000 && log.subscribed(); ++published) log.publish("connected", published, std::string(64, 'a'));
  ASSERT_FALSE(log.subscribed()) << "never evicted";
  // The publish that dropped it let the event it needed next go; the log keeps the newest 4096.
  ASSERT_GT(published, kPresenceCapacity + 1);
  const uint64_t resume = published - kPresenceCapacity;

  stalled.start_reading();
  auto frames = stalled.until([](const ipc::Envelope& e) { return e.kind == "error"; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload.at("message"), presence_eviction_notice(resume));
  frames.pop_back();
  EXPECT_EQ(seqs_of(frames, kPresence), range(0, resume - 1));

  // The replay starts at the oldest kept event, so it is awaited before the next event lets that one go.
  FrameSink again;
  log.attach(again.writer, resume);
  EXPECT_EQ(seqs_of(again.until(kPresence, "seq", published - 1), kPresence), range(resume, published));
  log.publish("connected", published, "b");
  EXPECT_EQ(seqs_of(again.until(kPresence, "seq", published), kPresence), (std::vector<uint64_t>{published}));
}

TEST(StreamLog, SubscribedAfterTheEndGetsEverythingThenEof) {
  StreamLog log(7);
  const uint8_t a[] = {'h', 'i'};
  log.append(a);
  log.append(a);
  log.finish();
  FrameSink sub;
  log.attach(sub.writer, 0);
  auto frames = sub.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.dump(), R"({"stream_id":7,"seq":0,"data_b64":"aGk="})");
  EXPECT_EQ(frames[2].payload.dump(), R"({"stream_id":7,"next_seq":2})");

  FrameSink beyond;
  log.attach(beyond.writer, 9);
  frames = beyond.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  ASSERT_EQ(frames.size(), 1u);
}

// A stream that ended without its end (the peer refused it) says why to every subscriber, before and after.
TEST(StreamLog, AFailedStreamEndsItsSubscriptionsWithTheReason) {
  constexpr std::string_view kWhy =
      "net-stream-subscribe: stream 3: stream refused by peer: its bound on open streams was reached";
  StreamLog log(3);
  const uint8_t a[] = {'h'};
  log.append(a);
  FrameSink before, after;
  auto told = [&](FrameSink& sink) {
    auto frames = sink.until([](const ipc::Envelope& e) { return e.kind == "error"; });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(seqs_of(frames, kData), std::vector<uint64_t>{0});
    EXPECT_EQ(frames[1].payload.at("message"), kWhy);
    EXPECT_EQ(sink.count("net-stream-eof"), 0u);
  };
  log.attach(before.writer, 0);
  EXPECT_FALSE(log.failure());
  log.fail("stream refused by peer: its bound on open streams was reached");
  told(before);
  log.attach(after.writer, 0);
  told(after);
  EXPECT_EQ(log.failure(), "stream refused by peer: its bound on open streams was reached");
}

TEST(StreamLog, ReplacementDetachAndEviction) {
  StreamLog log(1);
  const uint8_t b[] = {1};
  for (int i = 0; i < 4097; ++i) log.append(b);
  FrameSink first;
  log.attach(first.writer, 1);
  // Replayed from the log at the client's pace: awaited before the next chunk lets the oldest go.
  EXPECT_EQ(seqs_of(first.until(kData, "seq", 4096), kData), range(1, 4097));
  log.append(b);
  EXPECT_EQ(seqs_of(first.until(kData, "seq", 4097), kData), (std::vector<uint64_t>{4097}));

  FrameSink second;
  log.attach(second.writer, 4098);
  log.detach(first.writer.get());  // not the subscriber any more: nothing changes
  log.append(b);
  EXPECT_EQ(seqs_of(second.until(kData, "seq", 4098), kData), (std::vector<uint64_t>{4098}));
  // The replaced one is told so, and from where it would resume.
  auto told = first.until([](const ipc::Envelope& e) { return e.kind == "error"; });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload.at("message"), stream_replaced_notice(1, 4098));
  log.detach(second.writer.get());
  EXPECT_FALSE(log.subscribed());
  log.append(b);
  EXPECT_EQ(log.progress(), std::make_pair(uint64_t{4100}, false));
}

// The byte budget of a host's logs: a sequence of appends to two logs under one budget, and what each log
// keeps after it. Past the limit the oldest chunk of the party holding the most goes first, whichever of its
// logs holds it. A chunk is charged its record too: a 4-byte one costs c4.
struct BudgetCase {
  const char* name;
  size_t limit;
  size_t capacity;
  std::vector<std::pair<int, size_t>> appends;  // (log, bytes)
  std::vector<uint64_t> kept0, kept1;
  const char* party1 = "";  // log 0's is ""
};

TEST(StreamLogBudget, DropsTheHostsOldestChunksFirst) {
  constexpr size_t c4 = 4 + kChunkRecordCost, two = 2 * c4 + 2;
  const BudgetCase cases[] = {
      {"one log keeps its newest bytes", two, 4096, {{0, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}}, {3, 4}, {}},
      {"the other log's older chunks go first",
       two,
       4096,
       {{0, 4}, {0, 4}, {1, 4}, {1, 4}, {0, 4}},
       {2},
       {1}},
      {"a chunk over the limit is not kept", two, 4096, {{0, 4}, {0, two}, {1, 4}}, {}, {0}},
      {"what the count bound drops is given back", two, 1, {{0, 4}, {0, 4}, {0, 4}, {1, 4}, {1, 4}}, {2}, {1}},
      {"within the limit nothing goes", 3 * c4, 4096, {{0, 4}, {1, 4}, {0, 4}}, {0, 1}, {0}},
      {"a flood from another party costs a party nothing",
       3 * c4 + 2,
       4096,
       {{0, 4}, {1, 4}, {1, 4}, {1, 4}, {1, 4}, {1, 4}},
       {0},
       {3, 4},
       "flooder"},
      {"past its share a party's own oldest go",
       3 * c4 + 2,
       4096,
       {{1, 4}, {0, 4}, {0, 4}, {0, 4}, {0, 4}},
       {2, 3},
       {0},
       "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<StreamLogBudget>(c.limit);
    auto log0 = std::make_shared<StreamLog>(1, c.capacity, budget);
    auto log1 = std::make_shared<StreamLog>(2, c.capacity, budget, c.party1);
    for (auto [which, bytes] : c.appends) (which == 0 ? log0 : log1)->append(std::vector<uint8_t>(bytes, 'x'));
    auto [seqs0, bytes0] = log0->kept();
    auto [seqs1, bytes1] = log1->kept();
    EXPECT_EQ(seqs0, c.kept0);
    EXPECT_EQ(seqs1, c.kept1);
    EXPECT_EQ(budget->held(), bytes0 + bytes1);
    EXPECT_LE(budget->held(), c.limit);
    log0.reset();
    EXPECT_EQ(budget->held(), bytes1) << "a log that goes takes its bytes with it";
  }
}

// A replay from before the oldest kept chunk gets an error naming the range that is gone, never a bare end, and
// one from the seq it names replays the rest; a live subscriber that keeps up still gets a chunk the budget
// cannot keep (it is handed over at its append).
TEST(StreamLogBudget, AReplayFromAGoneSeqIsToldWhatIsGone) {
  constexpr size_t limit = 2 * (4 + kChunkRecordCost) + 2;
  auto budget = std::make_shared<StreamLogBudget>(limit);
  auto log = std::make_shared<StreamLog>(5, kStreamLogCapacity, budget);
  FrameSink live;
  log->attach(live.writer, 0);
  for (uint64_t i = 0; i < 4; ++i) {
    log->append(std::vector<uint8_t>(4, 'x'));
    EXPECT_EQ(seqs_of(live.until(kData, "seq", i), kData), (std::vector<uint64_t>{i}));
  }
  log->append(std::vector<uint8_t>(limit + 1, 'y'));
  EXPECT_EQ(seqs_of(live.until(kData, "seq", 4), kData), (std::vector<uint64_t>{4}));
  EXPECT_TRUE(log->kept().first.empty());
  log->append(std::vector<uint8_t>(4, 'x'));
  log->append(std::vector<uint8_t>(4, 'x'));
  log->finish();

  FrameSink late;
  log->attach(late.writer, 0);
  auto told = late.until([](const ipc::Envelope& e) { return e.kind == "error"; });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload.at("message"), stream_gone_notice(5, 0, 5));
  EXPECT_EQ(late.count("net-stream-eof"), 0u);
  FrameSink resumed;
  log->attach(resumed.writer, 5);
  auto frames = resumed.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  EXPECT_EQ(seqs_of(frames, kData), range(5, 7));
  EXPECT_EQ(frames.back().payload.at("next_seq"), 7u);
  // Every chunk gone: still an error, not the end.
  auto empty = std::make_shared<StreamLog>(6, kStreamLogCapacity, budget);
  empty->append(std::vector<uint8_t>(limit + 1, 'y'));
  empty->finish();
  FrameSink none;
  empty->attach(none.writer, 0);
  told = none.until([](const ipc::Envelope& e) { return e.kind == "error"; });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload.at("message"), stream_gone_notice(6, 0, 1));
}

// A chunk packed in a slab goes with the rest of that slab, since the slab's memory goes only with its last
// chunk; what the slabs map beyond their chunks is counted from the first chunk until the slab goes.
TEST(StreamLogBudget, APackedChunkGoesWithItsSlab) {
  constexpr size_t kChunk = 64 * 1024;  // a slab holds 32 of them
  constexpr size_t kUnpacked = ChunkPacker::kPackAfter / kChunk;
  auto budget = std::make_shared<StreamLogBudget>((kUnpacked + 33) * (kChunk + kChunkRecordCost));
  auto log = std::make_shared<StreamLog>(1, kStreamLogCapacity, budget);
  const std::vector<uint8_t> chunk(kChunk, 'x');
  // Unpacked 0-7, the first slab 8-39, the second from 40; the budget keeps 41, so 41-48 let 0-7 go.
  const size_t first = kUnpacked, second = kUnpacked + 32, next = 2 * kUnpacked + 33;
  for (size_t i = 0; i < next; ++i) log->append(std::span(chunk));
  EXPECT_EQ(log->kept().first, range(first, next));
  EXPECT_EQ(budget->slab_slack(),
            platform::HugeSlab::kSize - (next - second) * kChunk + platform::HugeSlab::kept_free_bytes());
  log->append(std::span(chunk));
  EXPECT_EQ(log->kept().first, range(second, next + 1)) << "the first slab's chunks did not go together";
  EXPECT_EQ(budget->data_held(), (next + 1 - second) * kChunk);
  EXPECT_EQ(budget->held(), (next + 1 - second) * (kChunk + kChunkRecordCost));
  log.reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->slab_slack(), platform::HugeSlab::kept_free_bytes()) << "a slab gone is still counted";
}

}  // namespace
}  // namespace kiv::net
