#include "broker/test_client.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "support/eventually.hpp"

namespace kiv::broker::testing {
namespace {

// Reads one client's output on a thread of its own and counts it.
class Drain {
 public:
  Drain(TestClient& c, uint64_t sid) : c_(c), sid_(sid), t_([this] { run(); }) {}
  ~Drain() {
    stop_ = true;
    t_.join();
  }
  uint64_t outputs() const { return outputs_.load(); }
  bool gaps() const { return gaps_.load(); }
  bool evicted() const { return evicted_.load(); }

 private:
  void run() {
    std::optional<uint64_t> next;
    while (!stop_) {
      auto e = c_.next(100ms);
      if (!e) continue;
      if (e->kind == "viewer_evicted") evicted_ = true;
      if (e->kind != "output" || e->payload.value("session_id", uint64_t{0}) != sid_) continue;
      uint64_t seq = e->payload["seq"];
      if (next && seq != *next) gaps_ = true;
      next = seq + 1;
      ++outputs_;
    }
  }
  TestClient& c_;
  uint64_t sid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> outputs_{0};
  std::atomic<bool> gaps_{false};
  std::atomic<bool> evicted_{false};
  std::thread t_;
};

using testing_support::eventually;

class BackpressureTest : public BrokerFixture {
 protected:
  // A stuck viewer reads again only after the others were checked; on a loaded machine that can take longer
  // than the default send timeout, which would drop it before its notice.
  std::chrono::seconds client_send_timeout() override { return std::chrono::seconds(600); }
};

// Steady output, slow enough that a reading client never falls 256 frames behind.
const char* kProducer = "while :; do printf '%3000s\\n' x; sleep 0.002; done";
// The same once a line arrives, so subscribers can be counted before any of them can fall behind.
const char* kGatedProducer = "read go; while :; do printf '%3000s\\n' x; sleep 0.002; done";

TEST_F(BackpressureTest, ViewerThatStopsReadingIsEvictedWhileTheOthersGoOn) {
  auto perch = *store::perch_dir("agent-b");
  std::filesystem::create_directories(perch);
  ASSERT_TRUE(store::write_info(perch, store::InfoJson::make("agent-b", "0", 1, "s", "running")).has_value());

  auto ctl = client();
  auto good = client();
  auto stuck = client();
  auto observer = client();
  uint64_t sid = spawn(*ctl, spawn_payload(kGatedProducer, 24, 80, "agent-b"));
  good->send("subscribe", subscribe_payload(sid, 1u << 30, "viewer"));
  ASSERT_TRUE(good->wait_for("subscribed").has_value());
  stuck->send("subscribe", subscribe_payload(sid, 1u << 30, "viewer"));
  ASSERT_TRUE(stuck->wait_for("subscribed").has_value());  // the last read of this client
  ASSERT_TRUE(eventually([&] { return store::read_info(perch)->viewer_count == 2u; }));
  ctl->send("input", input_payload(sid, "go\n"));
  Drain ctl_drain(*ctl, sid);
  Drain good_drain(*good, sid);
  ASSERT_TRUE(eventually([&] { return store::read_info(perch)->viewer_count == 1u; })) << "the stuck viewer stays";
  uint64_t at_eviction = good_drain.outputs();
  ASSERT_TRUE(eventually([&] { return good_drain.outputs() > at_eviction + 50; })) << "output stopped";
  EXPECT_FALSE(good_drain.gaps());
  EXPECT_FALSE(good_drain.evicted());
  EXPECT_FALSE(ctl_drain.gaps());

  auto notice = stuck->wait_for("viewer_evicted", 30s);
  ASSERT_TRUE(notice.has_value()) << "queued frames, then the notice";
  EXPECT_EQ(notice->payload, Value::parse(R"({"session_id":1})"));
  observer->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(session_gone(*observer, sid));
}

TEST_F(BackpressureTest, StalledControllerDoesNotHoldUpTheSession) {
  auto ctl = client();
  auto viewer = client();
  uint64_t sid = spawn(*ctl, spawn_payload(kProducer));
  viewer->send("subscribe", subscribe_payload(sid, 1u << 30, "viewer"));
  ASSERT_TRUE(viewer->wait_for("subscribed").has_value());
  {
    // The controller reads nothing at all; its socket and then its queue fill up.
    Drain drain(*viewer, sid);
    ASSERT_TRUE(eventually([&] { return drain.outputs() > 600; }));
    EXPECT_FALSE(drain.gaps());
    EXPECT_FALSE(drain.evicted());
  }
  // "exit" is written to the controller directly and waits for its full socket; closing it lets the
  // exit watcher finish.
  viewer->send("kill", Value({{"session_id", sid}}));
  ctl.reset();
  EXPECT_TRUE(viewer->wait_for("exit").has_value());
  EXPECT_TRUE(session_gone(*viewer, sid));
}

TEST_F(BackpressureTest, FullInputQueueDropsAndRecordsBackpressure) {
  auto perch = *store::perch_dir("agent-c");
  std::filesystem::create_directories(perch);
  ASSERT_TRUE(store::write_info(perch, store::InfoJson::make("agent-c", "0", 1, "s", "running")).has_value());
  env_set("KIV_INPUT_QUEUE_DEPTH", "1");
  auto c = client();
  // The child never reads, so the writer thread blocks once the terminal's input buffer is full.
  uint64_t sid = spawn(*c, spawn_payload("stty raw -echo; sleep 100", 24, 80, "agent-c"));
  env_unset("KIV_INPUT_QUEUE_DEPTH");
  std::string block(60000, 'z');
  bool on = false;
  for (int i = 0; i < 200 && !on; ++i) {
    c->send("input", input_payload(sid, block));
    c->send("sessions");
    ASSERT_TRUE(c->wait_for("sessions-reply").has_value());
    on = store::read_info(perch)->input_backpressure == true;
  }
  EXPECT_TRUE(on) << "a refused enqueue turns the flag on";
  c->send("input", input_payload(sid, "x", 41));
  auto applied = c->wait_for("applied");
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->payload["applied_now"], true) << "a dropped input still counts as applied";
  c->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(c->wait_for("exit").has_value());
}

}  // namespace
}  // namespace kiv::broker::testing
