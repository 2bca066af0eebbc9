/*
 * Checks the delivery of a message to an agent over TCP, from the bytes of the frame to the fate
 * of the agent's row. The first tests cover the encoding and its size limit without a socket. The
 * others register an agent under a name in the fixture's directory and then deliver to that name,
 * so the row has to exist before the call. They look at the returned flag, the bytes received and
 * whether the row survives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "kiv/platform/process.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/wan/delivery.hpp"
#include "kiv/wan/delivery_frame.hpp"
#include "wan/wan_test_support.hpp"

namespace kiv::wan {
namespace {

using testing::HomeFixture;
using testing::Listener;

// Built from numbers because a string made from a literal would stop at the first zero byte.
std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

struct FrameCase {
  const char* name;
  std::string header;
  std::string body;
  std::string wire;  // everything the agent receives
};

// The wire starts with two big-endian 32-bit lengths. The first counts what follows it, the second
// the header alone: hello and hi give 4 + 5 + 2 = 11, then 5.
std::vector<FrameCase> frame_cases() {
  return {
      {"5 and 2 bytes", "hello", "hi", bytes({0, 0, 0, 11, 0, 0, 0, 5}) + "hello" + "hi"},
      {"empty header", "", "body", bytes({0, 0, 0, 8, 0, 0, 0, 0}) + "body"},
      {"empty body", "orvek", "", bytes({0, 0, 0, 9, 0, 0, 0, 5}) + "orvek"},
      {"UTF-8 bytes, not characters", "\u00e9", "\u2014", bytes({0, 0, 0, 9, 0, 0, 0, 2}) + "\u00e9\u2014"},
  };
}

TEST(DeliveryFrame, EncodesFromTheHeaderLengthOn) {
  for (const auto& c : frame_cases()) {
    auto frame = encode_delivery_frame(c.header, c.body);
    // Skips the outer length, which the encoder leaves out of its result.
    EXPECT_EQ(std::string(frame.begin(), frame.end()), c.wire.substr(4)) << c.name;
  }
}

TEST(DeliveryFrame, RefusesFramesTooLargeForTheLengthField) {
  // The four bytes of the header length count towards the limit, so header and body together may
  // take kMax - 4. The last case would wrap to 0 and seem to fit if cut to 32 bits.
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  EXPECT_TRUE(delivery_frame_fits(kMax - 4, 0));
  EXPECT_TRUE(delivery_frame_fits(0, kMax - 4));
  EXPECT_FALSE(delivery_frame_fits(kMax - 3, 0));
  EXPECT_FALSE(delivery_frame_fits(kMax - 10, 10));
  EXPECT_FALSE(delivery_frame_fits(kMax + 1, 0));
}

class DeliverTcp : public HomeFixture {
 protected:
  std::filesystem::path dir() const { return store::owlery_dir(); }
};

TEST_F(DeliverTcp, AgentReceivesExactlyTheFrameBytes) {
  for (const auto& c : frame_cases()) {
    Listener agent;
    testing::register_agent(dir(), "ling", agent.address(), platform::current_pid());
    bool delivered = false;
    // Sends from a second thread so that this one can receive meanwhile. The join comes before the
    // checks: it makes reading the flag free of a race, and a failed ASSERT would otherwise
    // destroy a joinable thread.
    std::thread sender([&] { delivered = deliver_tcp("ling", c.header, c.body, dir()); });
    auto got = agent.receive_one();
    sender.join();
    EXPECT_TRUE(delivered) << c.name;
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.wire) << c.name;
  }
}

TEST_F(DeliverTcp, FailedConnectsPruneOnlyAgentsThatAreGone) {
  struct Case {
    const char* name;
    std::string address;
    int64_t pid;
    bool row_kept;
  };
  const Case cases[] = {
      {"nothing listening, process gone", testing::dead_address(), testing::reaped_pid(), false},
      {"nothing listening, process alive", testing::dead_address(), platform::current_pid(), true},
      {"host name instead of an address", "localhost:1", platform::current_pid(), true},
      {"no port", "127.0.0.1", platform::current_pid(), true},
  };
  for (const auto& c : cases) {
    // Registered anew for each case, since the first one loses its row.
    testing::register_agent(dir(), "ling", c.address, c.pid);
    EXPECT_FALSE(deliver_tcp("ling", "orvek", "hi", dir())) << c.name;
    EXPECT_EQ(store::agents_address_of("ling", dir()).has_value(), c.row_kept) << c.name;
  }
}

TEST_F(DeliverTcp, NoRowMeansNoDelivery) { EXPECT_FALSE(deliver_tcp("nobody", "orvek", "hi", dir())); }

// An agent that accepts but never reads must not hold the caller: the write gives up after the send timeout.
TEST_F(DeliverTcp, WriteToAStalledAgentTimesOut) {
  Listener agent(/*rcvbuf=*/4096);
  testing::register_agent(dir(), "ling", agent.address(), platform::current_pid());
  // 64 MiB is far more than the socket buffers take, so the write has to block, yet it is well
  // within the frame limit.
  const std::string body(64 << 20, 'x');
  EXPECT_FALSE(deliver_tcp("ling", "orvek", body, dir()));
}

}  // namespace
}  // namespace kiv::wan
