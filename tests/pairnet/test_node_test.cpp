// kiv-test-node itself: it comes up with a broker on its network host and ends when told to.
#include "pairnet_fixture.hpp"

namespace kiv::pairnet_test {
namespace {

class TestNode : public PairnetTest {};

TEST_F(TestNode, ReportsItsBrokerAndHostAndEndsWhenTold) {
  NodeProcess* node = start_node("solo", false);
  ASSERT_NE(node, nullptr);
  auto client = brain(*node);
  auto status = client.net_status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->enabled);
  EXPECT_EQ(status->node_id_hex, node->node_id());
  EXPECT_EQ(status->addr, node->addr());
  // The node key lives in its home, so a restart keeps the id.
  EXPECT_TRUE(node->stop());
  NodeProcess* again = start_node("solo", false);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->node_id(), node->node_id());
  ::kill(again->pid(), SIGTERM);
  EXPECT_TRUE(again->wait_exit(20s));
}

}  // namespace
}  // namespace kiv::pairnet_test
