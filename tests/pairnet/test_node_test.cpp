// kiv-test-node itself: it comes up with a broker on its network host and ends when told to.
#include "pairnet_fixture.hpp"
#include "support/netns.hpp"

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

// A node that would announce itself on every interface refuses the machine's own network namespace. Its home
// cannot be made, so a node that failed to refuse would end at its key, before any network.
TEST_F(TestNode, DiscoveryOnAPortRefusesTheMachinesNamespace) {
  if (testing_support::outside_machine_namespace()) GTEST_SKIP() << "this test runs in a namespace of its own";
  std::string err;
  const int rc = testing_support::run_program(
      {KIV_TEST_NODE_BIN, "--home", "/proc/kiv-no-home", "--port", "7700", "--discovery"}, &err);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("--discovery with --port runs only in a network namespace other than the machine's own"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace kiv::pairnet_test
