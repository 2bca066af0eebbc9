#include "kiv/term/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "kiv/base/invariant.hpp"

namespace kiv::term {

namespace {
constexpr std::array<uint8_t, 4> kQuery = {0x1B, 0x5B, 0x36, 0x6E};
constexpr size_t kReadSize = 8192;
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

OutputReader::~OutputReader() {
  if (thread.joinable()) thread.detach();
}

void run_output_reader(PtyReader reader, std::shared_ptr<PtyWriter> writer, OutputSink sink,
                       std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<uint64_t>> dsr_replies,
                       std::shared_ptr<std::atomic<uint64_t>> bytes_read) {
  std::vector<uint8_t> buf(kReadSize);
  DsrMatcher matcher;
  while (!stop->load()) {
    // Answers the console could not take yet are written from here once it has room, never by waiting.
    pollfd fds[2] = {{reader.fd.get(), POLLIN, 0}, {writer->fd(), 0, 0}};
    if (writer->answers_pending()) fds[1].events = POLLOUT;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLOUT) != 0 && !writer->flush_answers()) {
      // Room reported but nothing taken: do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(reader.fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));
    if (uint64_t q = count_dsr_queries(matcher, chunk); q > 0) {
      writer->answer(q);
      dsr_replies->fetch_add(q);
    }
    sink(chunk);
    bytes_read->fetch_add(static_cast<uint64_t>(n));
  }
}

std::expected<OutputReader, PtyError> start_output_reader(PtySession& session, OutputSink sink) {
  auto reader = session.take_reader();
  if (!reader) return std::unexpected(reader.error());
  OutputReader out;
  out.stop = std::make_shared<std::atomic<bool>>(false);
  out.dsr_replies = std::make_shared<std::atomic<uint64_t>>(0);
  out.bytes_read = std::make_shared<std::atomic<uint64_t>>(0);
  out.thread = std::thread([reader = std::move(*reader), writer = session.writer(), sink = std::move(sink),
                            stop = out.stop, dsr = out.dsr_replies, bytes = out.bytes_read]() mutable {
    run_guarded("output reader", [&] {
      run_output_reader(std::move(reader), std::move(writer), std::move(sink), std::move(stop), std::move(dsr),
                        std::move(bytes));
    });
  });
  return out;
}

}  // namespace kiv::term
