// Byte bounds on what waits for a console: a channel's weight limit, the input queue, the inject floor and the
// translation binary's stdout lines, first on their own and then through a broker.
#include <signal.h>

#include <regex>

#include "broker/test_client.hpp"
#include "kiv/broker/inject_floor.hpp"
#include "kiv/broker/input_writer.hpp"
#include "kiv/broker/translation.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes filled(size_t n, uint8_t c = 'x') { return Bytes(n, c); }

TEST(ChannelWeightTest, ItemsAndWeightAreBothBounded) {
  auto [tx, rx] = Channel<Bytes>::make(3, 10);
  EXPECT_EQ(tx.try_send(filled(11)), Offer::Full) << "heavier than the whole limit";
  EXPECT_EQ(tx.try_send(filled(4)), Offer::Accepted);
  EXPECT_EQ(tx.try_send(filled(6)), Offer::Accepted);
  EXPECT_EQ(tx.try_send(filled(1)), Offer::Full) << "10 of 10 queued";
  ASSERT_EQ(rx.recv()->size(), 4u);
  EXPECT_EQ(tx.try_send(filled(4)), Offer::Accepted);
  EXPECT_EQ(tx.try_send(filled(0)), Offer::Accepted);
  EXPECT_EQ(tx.try_send(filled(0)), Offer::Full) << "the item bound still holds";
  EXPECT_EQ(rx.discard_pending(), 3u);
  EXPECT_EQ(tx.try_send(filled(10)), Offer::Accepted) << "discarding frees the weight";

  // Commands weigh the text they carry; a commit weighs nothing.
  auto [ctx, crx] = CommandChannel::make(8, 5);
  EXPECT_EQ(ctx.try_send(KeyCmdText{"abc"}), Offer::Accepted);
  EXPECT_EQ(ctx.try_send(KeyCmdKey{"tab"}), Offer::Full);
  EXPECT_EQ(ctx.try_send(KeyCmdKey{"up"}), Offer::Accepted);
  EXPECT_EQ(ctx.try_send(KeyCmdCommit{true}), Offer::Accepted);
  EXPECT_EQ(ctx.try_send(KeyCmdDelay{7}), Offer::Accepted);
}

TEST(InputBytesTest, TheInputQueueHoldsAtMostItsByteBound) {
  constexpr size_t MiB = size_t{1} << 20;
  auto [sender, receiver] = InputQueue::make(kDefaultInputQueueDepth, kInputQueueBytes);
  InputWriter w(std::move(sender), "");
  EXPECT_TRUE(w.write_input(filled(12 * MiB)));
  EXPECT_FALSE(w.write_input(filled(12 * MiB)));
  EXPECT_TRUE(w.backpressure());
  EXPECT_TRUE(w.write_input(filled(kInputQueueBytes - 12 * MiB)));
  EXPECT_FALSE(w.write_input(filled(1)));
  ASSERT_EQ(receiver.recv()->size(), 12 * MiB);
  EXPECT_TRUE(w.write_input(filled(1)));
  EXPECT_FALSE(w.backpressure());
}

TEST(InputBytesTest, AFullFloorDropsWhatDoesNotFitAndStaysOpen) {
  LockedFloor floor;
  EXPECT_EQ(hold_if_open(floor, filled(1)), FloorHold::Closed);
  open_floor(floor);
  EXPECT_EQ(hold_if_open(floor, filled(kFloorBytes - 1)), FloorHold::Held);
  EXPECT_EQ(hold_if_open(floor, filled(2)), FloorHold::Full);
  EXPECT_TRUE(buffer_if_open(floor, filled(2))) << "dropped bytes must not go round the floor";
  EXPECT_EQ(hold_if_open(floor, filled(1, 'y')), FloorHold::Held);
  auto batch = take_or_close(floor);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), kFloorBytes);
  EXPECT_EQ(batch->back(), 'y');
  EXPECT_EQ(hold_if_open(floor, filled(kFloorBytes)), FloorHold::Held) << "taking the batch makes room";
}

class ByteBoundsTest : public BrokerFixture {
 protected:
  void TearDown() override {
    env_unset("KIV_INJECT_COMMIT_DEADLINE_MS");
    BrokerFixture::TearDown();
  }

  std::filesystem::path perch(const std::string& endpoint) {
    auto dir = *store::perch_dir(endpoint);
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(store::write_info(dir, store::InfoJson::make(endpoint, "0", 1, "s", "running")).has_value());
    return dir;
  }

  // Sends big "input" requests with op ids and waits for each "applied".
  void send_inputs(TestClient& c, uint64_t sid, size_t count, size_t bytes, uint64_t first_op) {
    const std::string data(bytes, 'x');
    for (size_t i = 0; i < count; ++i) {
      const uint64_t op = first_op + i;
      c.send("input", input_payload(sid, data, op));
      auto applied = c.wait_for("applied", 60s, [op](const Envelope& e) { return e.payload["op_id"] == op; });
      ASSERT_TRUE(applied.has_value()) << "no applied for op " << op;
      EXPECT_EQ(applied->payload["applied_now"], true) << "a dropped input still counts as applied";
    }
  }

  void kill_session(TestClient& c, uint64_t sid) {
    c.send("kill", Value({{"session_id", sid}}));
    EXPECT_TRUE(c.wait_for("exit", 30s, [sid](const Envelope& e) { return e.payload["session_id"] == sid; }));
  }
};

// Big inputs to a console that never reads: the byte bound is met after a few of them, long before the
// item bound, and the drop is recorded as for any full queue.
TEST_F(ByteBoundsTest, BigInputsToAConsoleThatNeverReadsMeetTheByteBound) {
  auto dir = perch("agent-bytes");
  auto c = client();
  uint64_t sid = spawn(*c, spawn_payload("stty raw -echo; echo READY; exec sleep 1000", 24, 80, "agent-bytes"));
  ASSERT_TRUE(c->output_until(sid, "READY")) << c->text();
  send_inputs(*c, sid, 4, 12'000'000, 1);
  EXPECT_EQ(store::read_info(dir)->input_backpressure, true);
  kill_session(*c, sid);
}

// While an inject holds the floor open, input past the floor's bound is dropped (and recorded), not passed
// round the floor.
TEST_F(ByteBoundsTest, InputPastAFullFloorIsDroppedAndRecorded) {
  env_set("KIV_INJECT_COMMIT_DEADLINE_MS", "600000");
  auto dir = perch("agent-floor");
  auto c = client();
  Value p = spawn_payload("stty raw -echo; echo READY; exec sleep 1000", 24, 80, "agent-floor");
  p["translation_binary"] = std::string(KIV_FAKE_TRANSLATOR);
  uint64_t sid = spawn(*c, p);
  ASSERT_TRUE(c->output_until(sid, "READY")) << c->text();
  c->send("endpoint-input", Value({{"endpoint", "agent-floor"}, {"data_b64", json::b64_encode("{\"text\":\"A\"}")}}));
  ASSERT_TRUE(c->wait_for("endpoint-injected").has_value());
  ASSERT_TRUE(stderr_has("FAKE_TRANSLATOR wrote: {\"text\":\"A\"}")) << "the inject never began";

  send_inputs(*c, sid, 2, 12'000'000, 1);
  EXPECT_EQ(store::read_info(dir)->input_backpressure, true);
  const std::string err = captured_stderr();
  EXPECT_EQ(err.find("dispatch_input: 12000000 bytes \u2192 buffered_in_floor=false"), std::string::npos) << "bypassed";

  // End the inject by ending the binary: the held input is flushed and the session goes raw.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex("FAKE_TRANSLATOR pid=(\\d+)")));
  ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(m[1].str())), SIGKILL), 0);
  EXPECT_TRUE(stderr_has("flush_inject_floor: enqueued 12000000 buffered controller bytes"));
  kill_session(*c, sid);
}

// Lines of the binary's stdout longer than the bound are bad lines: reported once, cut, and skipped up to
// their line feed; the next line is read as usual. A line of exactly the bound is still a command.
TEST_F(ByteBoundsTest, OverlongTranslatorLinesAreBadLines) {
  const std::string exact = "{\"text\":\"" + std::string(kMaxCommandLine - 11, 't') + "\"}";
  ASSERT_EQ(exact.size(), kMaxCommandLine);
  const std::string report = "TRANSLATION_BIN_BAD_LINE: line longer than 16777216 bytes: " + std::string(256, 'a') +
                             "\u2026\n";
  struct Case {
    std::string line;
    bool bad;
  } cases[] = {
      {exact, false},
      {std::string(kMaxCommandLine + 1, 'a'), true},
      {std::string(kMaxCommandLine + 100'000, 'a'), true},
  };
  for (const auto& c : cases) {
    const size_t reports_before = [&] {
      std::string err = captured_stderr();
      size_t n = 0;
      for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) ++n;
      return n;
    }();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto [tx, rx] = CommandChannel::make(kCommandChannelDepth, kCommandChannelBytes);
    std::thread reader([fd = p[0], tx = std::move(tx)]() mutable {
      translator_stdout_reader(fd, std::move(tx));
      ::close(fd);
    });
    std::thread writer([fd = p[1], text = c.line + "\n{\"commit\":true}\n"] {
      size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    std::vector<KeyCmd> got;
    // Generous: under ThreadSanitizer on a loaded machine the reader took over a minute for a 16 MiB line.
    const auto deadline = Clock::now() + 200s;
    for (;;) {
      auto next = rx.recv_until(deadline);
      if (std::holds_alternative<RecvEnd>(next)) break;
      got.push_back(std::move(std::get<KeyCmd>(next)));
    }
    writer.join();
    reader.join();

    if (c.bad) {
      ASSERT_EQ(got.size(), 1u) << c.line.size();
      std::string err = captured_stderr();
      size_t n = 0;
      for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1)) ++n;
      EXPECT_EQ(n, reports_before + 1) << c.line.size();
    } else {
      ASSERT_EQ(got.size(), 2u);
      ASSERT_TRUE(std::holds_alternative<KeyCmdText>(got[0]));
      EXPECT_EQ(std::get<KeyCmdText>(got[0]).text.size(), kMaxCommandLine - 11);
    }
    EXPECT_TRUE(std::holds_alternative<KeyCmdCommit>(got.back())) << c.line.size();
  }
}

}  // namespace
}  // namespace kiv::broker::testing
