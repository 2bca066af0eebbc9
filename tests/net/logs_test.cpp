#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/presence_log.hpp"
#include "kiv/net/stream_log.hpp"
#include "support/eventually.hpp"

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

// A subscriber that stops reading while the log lets the events it needs go stays subscribed and is sent no
// notice: once it reads again it gets what its pump had taken, then the oldest kept and on, the jump in the
// sequence numbers its client's check sees.
TEST(PresenceLog, ASubscriberThatFallsBehindGoesOnFromTheOldestKept) {
  PresenceLog log;
  FrameSink stalled(FrameSink::Reading::Later);
  log.attach(stalled.writer, 0);
  constexpr uint64_t kPublished = 20000;  // far more than the client's socket holds
  for (uint64_t i = 0; i < kPublished; ++i) log.publish("connected", i, std::string(64, 'a'));
  EXPECT_TRUE(log.subscribed());
  stalled.start_reading();
  auto frames = stalled.until(kPresence, "seq", kPublished - 1);
  EXPECT_EQ(stalled.count("error"), 0u);
  auto seqs = seqs_of(frames, kPresence);
  ASSERT_EQ(seqs.size(), frames.size());
  // In order from 0, with the jumps where the log had let the events it needed go, and every event the log
  // still keeps: the newest 4096.
  EXPECT_EQ(seqs.front(), 0u);
  EXPECT_TRUE(std::ranges::is_sorted(seqs) && std::ranges::adjacent_find(seqs) == seqs.end());
  ASSERT_GT(seqs.size(), kPresenceCapacity);
  const std::vector<uint64_t> tail(seqs.end() - kPresenceCapacity, seqs.end());
  EXPECT_EQ(tail, range(kPublished - kPresenceCapacity, kPublished));
  EXPECT_LT(seqs.size(), kPublished) << "it never fell behind";
  log.publish("connected", kPublished, "b");
  EXPECT_EQ(seqs_of(stalled.until(kPresence, "seq", kPublished), kPresence).back(), kPublished);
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

// The same client subscribing twice to a finished stream receives the replay twice, each with its end: back
// to back, after the first replay ended, or while the first one is still being written (a client that reads
// only once both subscriptions are in).
TEST(StreamLog, TheSameClientSubscribingTwiceGetsTheReplayTwice) {
  struct Case {
    const char* name;
    size_t chunks;
    size_t chunk_size;
    FrameSink::Reading reading;
    bool after_first_end;
  };
  const Case cases[] = {
      {"one chunk, back to back", 1, 2, FrameSink::Reading::Now, false},
      {"one chunk, after the first replay ended", 1, 2, FrameSink::Reading::Now, true},
      {"far more than the client's socket holds, before it reads", 64, kStreamChunkMax, FrameSink::Reading::Later,
       false},
  };
  const auto is_eof = [](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamLog log(4);
    for (size_t i = 0; i < c.chunks; ++i) log.append(std::vector<uint8_t>(c.chunk_size, 'r'));
    log.finish();
    FrameSink sub(c.reading);
    log.attach(sub.writer, 0);
    std::vector<ipc::Envelope> first;
    if (c.after_first_end) first = sub.until(is_eof);
    log.attach(sub.writer, 0);
    if (c.reading == FrameSink::Reading::Later) sub.start_reading();
    if (!c.after_first_end) first = sub.until(is_eof);
    std::vector<ipc::Envelope> second = sub.until(is_eof);
    for (const auto* replay : {&first, &second}) {
      if (replay->empty()) {
        ADD_FAILURE() << "a replay never came";
        continue;
      }
      EXPECT_EQ(seqs_of(*replay, kData), range(0, c.chunks));
      EXPECT_TRUE(is_eof(replay->back()));
      EXPECT_EQ(replay->size(), c.chunks + 1);
    }
    ASSERT_TRUE(testing_support::eventually([&] { return !log.subscribed(); }));
    EXPECT_TRUE(sub.frames().empty()) << "more than two replays";
  }
}

// A stream cut short ends like any other, its end saying how, to every subscriber, before and after; one that
// ended whole says nothing of the kind.
TEST(StreamLog, AStreamCutShortSaysHowAtItsEnd) {
  StreamLog log(3);
  const uint8_t a[] = {'h'};
  log.append(a);
  FrameSink before, after;
  auto told = [&](FrameSink& sink) {
    auto frames = sink.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(seqs_of(frames, kData), std::vector<uint64_t>{0});
    EXPECT_EQ(frames[1].payload.dump(), R"({"stream_id":3,"next_seq":1,"cut":"refused"})");
    EXPECT_EQ(sink.count("error"), 0u);
  };
  log.attach(before.writer, 0);
  EXPECT_FALSE(log.cut());
  log.finish(std::string(ipc::kCutRefused));
  told(before);
  log.attach(after.writer, 0);
  told(after);
  EXPECT_EQ(log.cut(), "refused");
}

TEST(StreamLog, ReplacementAndDetach) {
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
  // The replaced one gets nothing more: no notice, and none of what came after.
  EXPECT_EQ(first.count("error"), 0u);
  EXPECT_EQ(first.count(kData), 0u);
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

// A replay from before the oldest kept chunk gets the kept ones from the oldest, then the end: no "error"; a
// live subscriber that keeps up still gets a chunk the budget cannot keep (it is handed over at its append).
TEST(StreamLogBudget, AReplayFromAGoneSeqGetsTheKeptOnesFromTheOldest) {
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
  log->detach(live.writer.get());
  log->append(std::vector<uint8_t>(4, 'x'));
  log->append(std::vector<uint8_t>(4, 'x'));
  log->finish();

  FrameSink late;
  log->attach(late.writer, 0);
  auto frames = late.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  EXPECT_EQ(late.count("error"), 0u);
  EXPECT_EQ(seqs_of(frames, kData), range(5, 7));
  EXPECT_EQ(frames.back().payload.dump(), R"({"stream_id":5,"next_seq":7})");
  // Every chunk gone: the end alone.
  auto empty = std::make_shared<StreamLog>(6, kStreamLogCapacity, budget);
  empty->append(std::vector<uint8_t>(limit + 1, 'y'));
  empty->finish();
  FrameSink none;
  empty->attach(none.writer, 0);
  frames = none.until([](const ipc::Envelope& e) { return e.kind == "net-stream-eof"; });
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.dump(), R"({"stream_id":6,"next_seq":1})");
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
