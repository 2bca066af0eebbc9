#include "kiv/ipc/client_writer.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "kiv/ipc/session_payloads.hpp"
#include "support/eventually.hpp"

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

// Bytes waiting to be read on `fd`.
int readable(int fd) {
  int n = -1;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A writer on one end of a socket pair, and the other end to read its frames from (10 s at most a read).
struct WriterLink {
  platform::LocalStream theirs;
  int send_fd = -1;
  std::shared_ptr<ClientWriter> writer;

  static std::optional<WriterLink> open() {
    auto pair = platform::local_stream_pair();
    if (!pair) return std::nullopt;
    auto [ours, theirs] = std::move(*pair);
    timeval tv{10, 0};
    ::setsockopt(theirs.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto [recv, send] = std::move(ours).split();
    const int fd = send.native_handle();
    return WriterLink{std::move(theirs), fd, std::make_shared<ClientWriter>(std::move(send))};
  }
  // Whether a send has bytes the other side has not read yet.
  bool send_queued() const {
    int queued = 0;
    return ::ioctl(send_fd, SIOCOUTQ, &queued) == 0 && queued > 0;
  }
};

// A write whose give-up flag is set writes nothing, whether it finds the writer free or waits behind a send
// that is stuck, and the writer goes on serving the writes of others.
TEST(ClientWriter, AWriteGivenUpWritesNothingAndLeavesTheWriterServing) {
  struct Case {
    const char* name;
    bool behind_stuck_send;
  };
  for (const Case& c : {Case{"the writer is free", false}, Case{"behind a stuck send", true}}) {
    SCOPED_TRACE(c.name);
    auto link = WriterLink::open();
    ASSERT_TRUE(link);
    auto& theirs = link->theirs;
    auto& writer = link->writer;

    // Far more than the socket holds, so that its send stays stuck until the other side reads.
    const std::vector<uint8_t> big(8 << 20, 'b');
    std::atomic<bool> big_done{false};
    std::thread stuck;
    if (c.behind_stuck_send) {
      stuck = std::thread([&] {
        EXPECT_TRUE(writer->write(output_envelope(1, 0, big)).has_value());
        big_done = true;
      });
      ASSERT_TRUE(testing_support::eventually([&] { return link->send_queued(); }));
      ASSERT_FALSE(big_done.load());
    }

    std::atomic<bool> give_up{!c.behind_stuck_send};
    std::optional<IoResult<void>> given_up;
    std::atomic<bool> returned{false};
    std::thread unwanted([&] {
      given_up = writer->write(output_envelope(2, 0, std::vector<uint8_t>(16, 'u')), &give_up);
      returned = true;
    });
    give_up = true;
    EXPECT_TRUE(testing_support::eventually([&] {
      writer->wake();
      return returned.load();
    }));
    unwanted.join();
    ASSERT_TRUE(given_up.has_value());
    EXPECT_FALSE(given_up->has_value());

    if (c.behind_stuck_send) {
      auto frame = read_frame(theirs);
      ASSERT_TRUE(frame.has_value()) << frame.error().message;
      EXPECT_EQ(json::from_value<OutputEvent>(frame->payload)->session_id, 1u);
      stuck.join();
    }
    EXPECT_EQ(readable(theirs.native_handle()), 0) << "a write given up left bytes behind";
    ASSERT_TRUE(writer->write(output_envelope(3, 0, std::vector<uint8_t>(16, 'w'))).has_value());
    auto frame = read_frame(theirs);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(json::from_value<OutputEvent>(frame->payload)->session_id, 3u);
  }
}

// Two writes wait behind a stuck send; the first is given up (its flag set, nobody calling wake()). When the
// send ends, the turn passed to the given-up write must reach the other one: it is written with no wake().
TEST(ClientWriter, AGivenUpWaiterPassesTheTurnOn) {
  auto link = WriterLink::open();
  ASSERT_TRUE(link);
  auto& theirs = link->theirs;
  auto& writer = link->writer;

  std::thread stuck([&] { EXPECT_TRUE(writer->write(output_envelope(1, 0, std::vector<uint8_t>(8 << 20, 'b')))); });
  ASSERT_TRUE(testing_support::eventually([&] { return link->send_queued(); }));
  std::atomic<bool> give_up{false};
  std::thread unwanted([&] {
    (void)writer->write(output_envelope(2, 0, std::vector<uint8_t>(16, 'u')), &give_up);
  });
  // Only so that the given-up write is likely the first waiter, the one a single notification picks: the
  // check below holds in either order once the turn is passed on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread wanted([&] { EXPECT_TRUE(writer->write(output_envelope(3, 0, std::vector<uint8_t>(16, 'w')))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  give_up = true;

  std::vector<uint64_t> sessions;
  for (int i = 0; i < 2; ++i) {
    auto frame = read_frame(theirs);
    if (!frame) break;
    sessions.push_back(json::from_value<OutputEvent>(frame->payload)->session_id);
  }
  EXPECT_EQ(sessions, (std::vector<uint64_t>{1, 3})) << "the wanted write never got its turn";
  writer->wake();  // frees a write left waiting, so the threads end either way
  stuck.join();
  unwanted.join();
  wanted.join();
}

}  // namespace
}  // namespace kiv::ipc
