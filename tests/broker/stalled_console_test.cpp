// A session whose child prints cursor-position queries and never reads its input, sent half a megabyte of
// input: the input writer stalls on the full console, while output keeps reaching the client and "kill"
// still ends the session.
#include "broker/test_client.hpp"
#include "support/eventually.hpp"

namespace kiv::broker::testing {
namespace {

// Reads one client's frames on a thread of its own: counts the session's output bytes and notes its "exit".
class OutputCounter {
 public:
  OutputCounter(TestClient& c, uint64_t sid) : c_(c), sid_(sid), t_([this] { run(); }) {}
  ~OutputCounter() {
    stop_ = true;
    t_.join();
  }
  uint64_t bytes() const { return bytes_.load(); }
  bool exited() const { return exited_.load(); }

 private:
  void run() {
    while (!stop_) {
      auto e = c_.next(100ms);
      if (!e || e->payload.value("session_id", uint64_t{0}) != sid_) continue;
      if (e->kind == "exit") exited_ = true;
      if (e->kind != "output") continue;
      auto data = json::b64_decode(e->payload.value("data_b64", std::string()));
      if (data) bytes_ += data->size();
    }
  }
  TestClient& c_;
  uint64_t sid_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> exited_{false};
  std::thread t_;
};

using testing_support::eventually;

class StalledConsoleTest : public BrokerFixture {};

TEST_F(StalledConsoleTest, OutputKeepsFlowingAndKillWorksWhileInputWaits) {
  auto ctl = client();
  auto other = client();
  const uint64_t sid = spawn(*ctl, spawn_payload("stty raw -echo; while :; do printf '\\033[6n'; seq 1 300; done"));
  ASSERT_NE(sid, 0u);
  OutputCounter out(*ctl, sid);
  ASSERT_TRUE(eventually([&] { return out.bytes() > 0; }));

  other->send("input", input_payload(sid, std::string(500 * 1024, 'x')));
  const uint64_t at_input = out.bytes();
  EXPECT_TRUE(eventually([&] { return out.bytes() > at_input + 512 * 1024; })) << "output stopped behind the input";

  // Another request on the same session is still served at once.
  other->send("input", input_payload(sid, "more", 7));
  EXPECT_TRUE(other->wait_for("applied", 30s).has_value());

  other->send("kill", Value({{"session_id", sid}}));
  EXPECT_TRUE(eventually([&] { return out.exited(); })) << "no exit after kill";
  EXPECT_TRUE(session_gone(*other, sid, 30s));
}

}  // namespace
}  // namespace kiv::broker::testing
