#include "kiv/term/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "kiv/base/invariant.hpp"
#include "kiv/base/thread_spawner.hpp"

namespace kiv::term {

namespace {
constexpr std::array<uint8_t, 4> kQuery = {0x1B, 0x5B, 0x36, 0x6E};
constexpr size_t kReadSize = 8192;
// What a hung-up console may still hand on: what it holds, not what a process left behind keeps writing.
constexpr size_t kDrainBytes = size_t{1} << 20;

// Tells the writer's hang-up that the reader has ended, however it ends.
struct EndNotice {
  PtyWriter& writer;
  ~EndNotice() { writer.reader_ended(); }
};
}  // namespace

uint64_t count_dsr_queries(DsrMatcher& matcher, std::span<const uint8_t> chunk) {
  unsigned& state = matcher.state;
  uint64_t c = 0;
  for (uint8_t b : chunk) {
    if (b == kQuery[state]) {
      if (++state == kQuery.size()) {
        state = 0;
        ++c;
      }
    } else {
      state = b == 0x1B ? 1 : 0;
    }
  }
  return c;
}

void run_output_reader(PtyReader reader, std::shared_ptr<PtyWriter> writer, OutputSink sink,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<uint64_t>> dsr_replies,
                       std::shared_ptr<std::atomic<uint64_t>> bytes_read) {
  const EndNotice notice{*writer};
  std::vector<uint8_t> buf(kReadSize);
  DsrMatcher matcher;
  size_t drain_left = 0;
  bool hung_up = false;
  while (!stop->load()) {
    // Answers the console could not take yet are written from here once it has room, never by waiting.
    pollfd fds[3] = {{reader.fd.get(), POLLIN, 0}, {writer->fd(), 0, 0}, {writer->hangup_fd(), POLLIN, 0}};
    if (writer->answers_pending()) fds[1].events = POLLOUT;
    if (hung_up) {
      // Draining: what the console holds now, without waiting for more.
      fds[1].fd = -1;
      fds[2].fd = -1;
    }
    const int ready = ::poll(fds, 3, hung_up ? 0 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (hung_up && ready == 0) return;
    if (!hung_up && fds[2].revents != 0) {
      hung_up = true;
      drain_left = kDrainBytes;
      continue;
    }
    if ((fds[1].revents & POLLOUT) != 0 && !writer->flush_answers()) {
      // Room reported but nothing taken: do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(reader.fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (hung_up) return;
      continue;
    }
    if (n <= 0) return;
    if (hung_up) {
      if (drain_left <= static_cast<size_t>(n)) n = static_cast<ssize_t>(drain_left);
      drain_left -= static_cast<size_t>(n);
    }
    std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));
    if (uint64_t q = count_dsr_queries(matcher, chunk); q > 0) {
      writer->answer(q);
      dsr_replies->fetch_add(q);
    }
    sink(chunk);
    bytes_read->fetch_add(static_cast<uint64_t>(n));
    if (hung_up && drain_left == 0) return;
  }
}

std::expected<OutputReader, PtyError> start_output_reader(PtySession& session, OutputSink sink) {
  auto reader = session.take_reader();
  if (!reader) return std::unexpected(reader.error());
  OutputReader out;
  out.stop = std::make_shared<std::atomic<bool>>(false);
  out.dsr_replies = std::make_shared<std::atomic<uint64_t>>(0);
  out.bytes_read = std::make_shared<std::atomic<uint64_t>>(0);
  // A spawner takes a copyable function: the reader's descriptor goes in a shared cell.
  auto cell = std::make_shared<PtyReader>(std::move(*reader));
  spawn_detached([cell, writer = session.writer(), sink = std::move(sink), stop = out.stop, dsr = out.dsr_replies,
                  bytes = out.bytes_read]() mutable {
    run_guarded("output reader", [&] {
      run_output_reader(std::move(*cell), std::move(writer), std::move(sink), std::move(stop), std::move(dsr),
                        std::move(bytes));
    });
  });
  return out;
}

}  // namespace kiv::term
