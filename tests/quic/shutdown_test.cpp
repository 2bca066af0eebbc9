// A runtime that stops while tasks still hold endpoints and connections: their closes never run, and the
// endpoints and connections must still be freed rather than keep each other alive.
#include "support/quic_fixture.hpp"

namespace kiv::quic::testing {
namespace {

TEST_F(QuicTest, EndpointsHeldByTasksAreFreedWhenTheRuntimeStops) {
  std::weak_ptr<void> dialer_impl, server_impl;
  {
    Endpoint a = bind(), b = bind();
    auto [dialed, accepted] = connect_pair(a, b);
    ASSERT_TRUE(dialed && accepted);
    dialer_impl = endpoint_state(a);
    server_impl = endpoint_state(b);
    // A server-like task: it holds its endpoint and connection for as long as the runtime runs.
    runtime::spawn(rt_->executor(),
                   [](Endpoint, Connection) -> Task<void> { co_await runtime::sleep_for(std::chrono::hours(1)); }(
                       b, accepted),
                   "holder");
  }
  rt_.reset();
  EXPECT_TRUE(dialer_impl.expired()) << "the dialer's endpoint outlived its runtime";
  EXPECT_TRUE(server_impl.expired()) << "the held endpoint outlived its runtime";
}

}  // namespace
}  // namespace kiv::quic::testing
