// Stream credit between two hosts: a connection carries any number of streams over its life, since a stream's
// credit comes back once its opener's direction has ended and been read, whatever the receiver does with its
// own half (a host never ends that half by itself). An open that has to wait for credit waits within the op
// bound, and when that runs out the error says the peer's stream limit was reached.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "loopback_host.hpp"

#include "kiv/net/net_host.hpp"
#include "support/eventually.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// Whether `count` streams from peers have arrived whole (one byte each, finished): the newest is the
// count-th, and each one still listed has finished (a host may drop old finished streams to keep its memory
// bound, so not all of them need be listed).
bool all_arrived(NetHost& host, uint64_t count) {
  uint64_t newest = 0;
  for (const auto& s : host.list_streams()) {
    if (s.initiated_locally) continue;
    if (!s.finished || s.next_seq != 1) return false;
    newest = std::max(newest, s.stream_id);
  }
  return newest >= count;
}

// Ten times the credit a connection starts with, each stream opened once the one before was sent and finished.
TEST(StreamCredit, AThousandStreamsOneAfterAnotherEachOpenAnswers) {
  constexpr size_t kStreams = 1000;
  auto a = start_host();
  auto b = start_host();
  auto dialed = a->dial_peer(addr_of(b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  const uint8_t byte = 'x';
  auto worst = std::chrono::steady_clock::duration::zero();
  size_t opened = 0;
  for (; opened < kStreams; ++opened) {
    const auto start = std::chrono::steady_clock::now();
    auto sid = a->open_stream(dialed->first);
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(sid) << "open " << opened + 1 << ": " << sid.error().message;
    ASSERT_TRUE(a->send_stream(*sid, std::span(&byte, 1), true)) << "send " << opened + 1;
  }
  std::printf("[ credit   ] %zu opens on one connection, worst %.1f ms (op bound %lld ms)\n", opened,
              std::chrono::duration<double, std::milli>(worst).count(),
              static_cast<long long>(a->op_bound().count()));
  EXPECT_TRUE(eventually([&] { return all_arrived(*b, kStreams); }));
}

// A peer's 100 streams whose opener's direction is still open use up the connection's credit: the next open
// waits out the bound and says why.
TEST(StreamCredit, AnOpenBeyondThePeersLimitFailsWithTheLimitInItsText) {
  auto a = start_host();
  auto b = start_host();
  a->set_op_bound(1500ms);
  auto dialed = a->dial_peer(addr_of(b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  const uint8_t byte = 'x';
  for (size_t i = 0; i < 100; ++i) {
    auto sid = a->open_stream(dialed->first);
    ASSERT_TRUE(sid) << "open " << i + 1 << ": " << sid.error().message;
    ASSERT_TRUE(a->send_stream(*sid, std::span(&byte, 1), false));
  }
  auto beyond = a->open_stream(dialed->first);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message,
            "broker QUIC op exceeded the 1.5s bound (peer unresponsive) \u2014 failing as an ordinary "
            "per-peer error: peer's stream limit reached");
}

}  // namespace
}  // namespace kiv::net
