#include "kiv/ipc/client_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "kiv/ipc/session_payloads.hpp"

namespace kiv::ipc {
namespace {

// Frames far larger than one socket write come out whole even when several threads share the writer.
TEST(ClientWriter, ConcurrentWritersNeverInterleaveFrames) {
  auto pair = platform::local_stream_pair();
  ASSERT_TRUE(pair.has_value());
  auto [ours, theirs] = std::move(*pair);
  timeval tv{10, 0};
  ::setsockopt(theirs.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto [recv, send] = std::move(ours).split();
  auto writer = std::make_shared<ClientWriter>(std::move(send));

  constexpr int kThreads = 4;
  constexpr int kFrames = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([writer, t] {
      const std::vector<uint8_t> chunk(200000, static_cast<uint8_t>('a' + t));
      for (int i = 0; i < kFrames; ++i) (void)writer->write(output_envelope(t, i, chunk));
    });
  }
  std::vector<uint64_t> next(kThreads, 0);
  int failures = 0;
  for (int n = 0; n < kThreads * kFrames && failures == 0; ++n) {
    auto frame = read_frame(theirs);
    if (!frame) {
      ADD_FAILURE() << frame.error().message.substr(0, 80);
      ++failures;
      break;
    }
    auto ev = json::from_value<OutputEvent>(frame->payload);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->seq, next[ev->session_id]++);
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], static_cast<uint64_t>(kFrames));
}

}  // namespace
}  // namespace kiv::ipc
