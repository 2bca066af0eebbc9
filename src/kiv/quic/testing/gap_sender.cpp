#include "kiv/quic/testing/gap_sender.hpp"

#include <algorithm>
#include <chrono>

#include "kiv/runtime/time.hpp"

namespace kiv::quic::testing {
namespace {

// What a stream's bytes take in a datagram beyond themselves: the frame's type, id, offset and length, and
// the stream's share of the packet's header and tag.
constexpr size_t kFrameOverhead = 32;

}  // namespace

bool GapSender::send(int fd, bool&, const sockaddr* to, socklen_t to_len, const uint8_t* data, const size_t* sizes,
                     size_t count) {
  fd_ = fd;
  for (size_t i = 0; i < count; data += sizes[i], ++i) {
    const int stage = stage_.load();
    if (stage == Drop || stage == Dark) {
      dropped_.fetch_add(1);
      continue;
    }
    (void)::sendto(fd, data, sizes[i], MSG_NOSIGNAL, to, to_len);
    if (stage == Beyond) {
      const size_t left = beyond_left_.load();
      beyond_left_ = left - std::min(left, sizes[i]);
      if (left <= sizes[i]) stage_ = Dark;
    }
  }
  return true;
}

runtime::Task<Result<std::vector<Stream>>> GapSender::open_with_gaps(Connection conn, std::shared_ptr<GapSender> sender,
                                                                     size_t streams, size_t beyond, bool gaps) {
  using namespace std::chrono_literals;
  if (gaps) sender->stage_ = Drop;
  const size_t dropped_before = sender->dropped_.load();
  std::vector<Stream> opened;
  const uint8_t first[] = {'g'};
  for (size_t i = 0; i < streams; ++i) {
    auto s = co_await conn.open_stream();
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await s->write_all(first); !w) co_return std::unexpected(w.error());
    opened.push_back(*s);
  }
  // The first bytes leave (and are dropped) on the endpoint's next writes: until 5 ms pass without another.
  size_t seen = dropped_before;
  for (int i = 0, quiet = 0; gaps && i < 2000 && (seen == dropped_before || quiet < 5); ++i) {
    (void)co_await runtime::sleep_for(1ms);
    const size_t now = sender->dropped_.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  if (gaps) {
    sender->beyond_left_ = streams * (beyond + kFrameOverhead);
    sender->stage_ = Beyond;
  }
  const std::vector<uint8_t> rest(beyond, 'b');
  for (auto& s : opened)
    if (auto w = co_await s.write_all(rest); !w) co_return std::unexpected(w.error());
  co_return opened;
}

}  // namespace kiv::quic::testing
