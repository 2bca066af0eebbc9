/*
 * Checks the queue in front of a session's input: how its depth is parsed, and how a refused write
 * turns on a backpressure flag that is mirrored in the agent's info record. The tests hold the
 * receiving end themselves and use a depth of one, so they decide exactly when the queue is full,
 * drained or closed.
 */
#include "kiv/broker/input_writer.hpp"

#include "broker/test_client.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker::testing {
namespace {

// Anything unusable falls back to 4096, including zero and surrounding spaces, while a leading
// plus is accepted. The last value is 2^64, one more than 64 bits hold, and must not wrap to 0.
TEST(InputQueueDepthTest, ParsesOnlyPositiveDecimalNumbers) {
  struct Case {
    std::optional<std::string_view> value;
    size_t depth;
  } cases[] = {{std::nullopt, 4096}, {"0", 4096}, {"abc", 4096}, {" 8", 4096}, {"8 ", 4096},
               {"8", 8},             {"+8", 8},   {"-8", 4096},  {"", 4096},   {"18446744073709551616", 4096}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_input_queue_depth(c.value), c.depth) << (c.value ? *c.value : "unset");
  }
}

class InputWriterTest : public BrokerFixture {};

TEST_F(InputWriterTest, BackpressureTurnsOnAtTheFirstDropAndOffAtTheNextAcceptedItem) {
  auto perch = *store::perch_dir("agent-d");
  std::filesystem::create_directories(perch);
  ASSERT_TRUE(store::write_info(perch, store::InfoJson::make("agent-d", "0", 1, "s", "running")).has_value());
  auto [sender, receiver] = Channel<std::vector<uint8_t>>::make(1);
  InputWriter w(std::move(sender), "agent-d");
  const std::vector<uint8_t> b = {'a'};

  // The first write fills the only slot, so the second is the first drop.
  EXPECT_TRUE(w.write_input(b));
  EXPECT_FALSE(store::read_info(perch)->input_backpressure.has_value());
  EXPECT_FALSE(w.write_input(b));
  EXPECT_TRUE(w.backpressure());
  EXPECT_EQ(store::read_info(perch)->input_backpressure, true);
  // While on, further drops do not touch the record: a record rewritten by hand stays as it is.
  ASSERT_TRUE(store::set_input_backpressure(perch, false).has_value());
  EXPECT_FALSE(w.write_input(b));
  EXPECT_FALSE(store::read_info(perch)->input_backpressure.has_value());
  // Puts the flag back, so that its absence after the next accepted write can only come from the
  // writer clearing it.
  ASSERT_TRUE(store::set_input_backpressure(perch, true).has_value());

  ASSERT_TRUE(receiver.recv().has_value());
  EXPECT_TRUE(w.write_input(b));
  EXPECT_FALSE(w.backpressure());
  EXPECT_FALSE(store::read_info(perch)->input_backpressure.has_value());
}

TEST_F(InputWriterTest, ClosedQueueRefusesAndKeepsTheFlag) {
  auto [sender, receiver] = Channel<std::vector<uint8_t>>::make(1);
  InputWriter w(std::move(sender), "");
  const std::vector<uint8_t> b = {'a'};
  ASSERT_TRUE(w.write_input(b));
  ASSERT_FALSE(w.write_input(b));
  { auto gone = std::move(receiver); }
  // The receiver was destroyed at the end of the block above, which closes the queue. The flag was
  // already on from the earlier drop, and a refusal by a closed queue must not clear it.
  EXPECT_FALSE(w.write_input(b));
  EXPECT_TRUE(w.backpressure());
}

}  // namespace
}  // namespace kiv::broker::testing
