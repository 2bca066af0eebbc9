#include "kiv/broker/output_log.hpp"

#include <algorithm>

#include "kiv/broker/trace.hpp"

#include "broker/test_client.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::broker::testing {
namespace {

// A subscriber's connection: the broker's writer on one end, the test's reader on the other.
struct Peer {
  ClientWriterPtr writer;
  std::unique_ptr<TestClient> client;
};

Peer make_peer() {
  auto pair = platform::local_stream_pair();
  EXPECT_TRUE(pair.has_value());
  auto [recv, send] = std::move(pair->first).split();
  (void)recv;
  return Peer{std::make_shared<ipc::ClientWriter>(std::move(send)), std::make_unique<TestClient>(std::move(pair->second))};
}

std::vector<uint8_t> chunk(size_t n, char fill = 'x') { return std::vector<uint8_t>(n, static_cast<uint8_t>(fill)); }

class OutputLogTest : public BrokerFixture {};

TEST_F(OutputLogTest, ViewerReplaysTheKeptRecordsThenLiveOutput) {
  auto log = std::make_shared<OutputLog>(7, 4096, "", 24, 80);
  for (int i = 0; i < 5000; ++i) output_sink(log, chunk(1));
  auto early = make_peer();
  auto late = make_peer();
  (void)log->subscribe(early.writer, 0, ipc::AttachIntent::Viewer, std::nullopt);
  (void)log->subscribe(late.writer, 6000, ipc::AttachIntent::Viewer, std::nullopt);
  output_sink(log, chunk(2));

  auto first = early.client->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, "size");
  for (uint64_t want = 904; want <= 5000; ++want) {
    auto e = early.client->next();
    ASSERT_TRUE(e.has_value()) << want;
    ASSERT_EQ(e->kind, "output");
    ASSERT_EQ(e->payload["seq"], want);
  }
  auto size = late.client->next();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->kind, "size");
  auto live = late.client->next();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->payload, Value::parse(R"({"session_id":7,"seq":5000,"data_b64":"eHg="})"));

  std::string err = captured_stderr();
  EXPECT_NE(err.find("WEDGE_TRACE: OutputLog::append: session=7 seq=5000 len=2 (PTY output reaching the ring)\n"),
            std::string::npos);
  if (!wedge_trace_enabled()) {
    EXPECT_EQ(err.find("WEDGE_TRACE drain"), std::string::npos);
  }
}

TEST_F(OutputLogTest, ViewerThatStopsReadingIsEvictedAndToldAfterItsQueue) {
  auto log = std::make_shared<OutputLog>(3, 4096, "", 24, 80);
  auto stuck = make_peer();
  (void)log->subscribe(stuck.writer, 0, ipc::AttachIntent::Viewer, std::nullopt);
  int appends = 0;
  for (; appends < 100000; ++appends) {
    output_sink(log, chunk(4096));
    if (log->viewer_count() == 0) break;
  }
  ASSERT_LT(appends, 100000) << "never evicted";
  // The queue alone holds 256 chunks; how many more went out depends on how far the pump got meanwhile.
  EXPECT_GE(appends, static_cast<int>(kViewerQueueDepth));
  output_sink(log, chunk(1));  // nothing more reaches the evicted viewer

  std::vector<std::string> kinds;
  uint64_t last_seq = 0;
  while (auto e = stuck.client->next(30s)) {
    kinds.push_back(e->kind);
    if (e->kind == "output") last_seq = e->payload["seq"];
    if (e->kind == "viewer_evicted") break;
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "size");
  EXPECT_EQ(kinds.back(), "viewer_evicted");
  EXPECT_EQ(last_seq, static_cast<uint64_t>(appends) - 1) << "every accepted chunk arrives before the notice";
}

TEST_F(OutputLogTest, StalledControllerMissesChunksThenIsDetachedAfterFiveSeconds) {
  auto log = std::make_shared<OutputLog>(4, 4096, "", 24, 80);
  auto t = OutputLog::Clock::now();
  auto stuck = make_peer();
  (void)log->subscribe(stuck.writer, 0, ipc::AttachIntent::Control, "ops");
  // Appends never wait: far more chunks than the queue holds go through while nobody reads.
  const int total = 6000;
  for (int i = 0; i < total; ++i) log->append(chunk(1024), t);
  ASSERT_TRUE(log->has_controller()) << "still within 5 s";
  t += std::chrono::seconds(4);
  log->append(chunk(1), t);
  ASSERT_TRUE(log->has_controller());
  t += std::chrono::seconds(5);
  log->append(chunk(1), t);
  EXPECT_FALSE(log->has_controller()) << "detached at the first chunk after 5 s";

  // With the log's and the test's handles gone, the pump's is the last: the stream ends once it has written
  // what was queued.
  stuck.writer.reset();
  std::vector<uint64_t> seqs;
  while (auto e = stuck.client->next(30s)) seqs.push_back(e->payload["seq"]);
  ASSERT_TRUE(stuck.client->closed()) << "the pump ended";
  ASSERT_FALSE(seqs.empty());
  ASSERT_LT(seqs.size(), static_cast<size_t>(total)) << "chunks were withheld";
  // The pump may have taken chunks off the queue while the appends ran, so the queue took later chunks
  // again: what arrives is in order, starts at the first chunk and may have gaps.
  EXPECT_EQ(seqs.front(), 0u);
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) &&
              std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end());
  size_t unbroken = 1;
  while (unbroken < seqs.size() && seqs[unbroken] == unbroken) ++unbroken;
  EXPECT_GE(unbroken, kControllerQueueDepth) << "a queue's worth arrives before the first gap";
  EXPECT_EQ(log->resume_seq(), unbroken) << "resume position stops at the first withheld chunk";
}

TEST_F(OutputLogTest, ReplacedControllerStopsAndDetachGoesByIdentity) {
  auto log = std::make_shared<OutputLog>(5, 4096, "", 24, 80);
  auto a = make_peer();
  auto b = make_peer();
  auto a_again = std::make_shared<ipc::ClientWriter>(platform::LocalSendHalf(nullptr));
  (void)log->subscribe(a.writer, 0, ipc::AttachIntent::Control, "same");
  EXPECT_EQ(log->subscribe(b.writer, 0, ipc::AttachIntent::Control, "same").outcome.variant,
            ipc::SubscribeOutcome::Controller);
  EXPECT_TRUE(log->is_controller(b.writer));
  log->detach_client(a.writer);  // a's clean-up
  log->detach_client(a_again);   // a writer equal in every field but not the same handle
  EXPECT_TRUE(log->is_controller(b.writer));
  log->detach_client(b.writer);
  EXPECT_FALSE(log->has_controller());
}

}  // namespace
}  // namespace kiv::broker::testing
