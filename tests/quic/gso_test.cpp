/*
 * Checks how a list of datagram sizes is cut into segmented sends, first as plain arithmetic, then
 * over real loopback sockets. The table test applies gso_run again and again to what is left of a
 * list and compares the whole partition. The socket test sends one batch with send_datagrams, then
 * collects what receive_datagrams returns until the byte total is reached, and compares both
 * content and datagram count.
 */
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/quic/udp.hpp"

namespace kiv::quic::detail {
namespace {

// Each message of a batch as the sender splits it: the number of datagrams per segmented send.
std::vector<size_t> split(const std::vector<size_t>& sizes) {
  std::vector<size_t> runs;
  for (size_t i = 0; i < sizes.size();) {
    // Each call sees only the sizes not yet sent. The loop relies on a result of at least 1 here,
    // since a 0 would never advance i.
    size_t n = gso_run(sizes.data() + i, sizes.size() - i);
    runs.push_back(n);
    i += n;
  }
  return runs;
}

std::vector<size_t> repeat(size_t n, size_t size) { return std::vector<size_t>(n, size); }

std::vector<size_t> concat(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GsoRun, SplitsAtTheKernelsBoundsAndAtSizeChanges) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    std::vector<size_t> runs;
  };
  // 45 * 1452 is 65,340 bytes, which fits a UDP payload, while 46 * 1452 is 66,792 and does not.
  // 64 * 1000 is only 64,000, so there the segment count decides. In 1200, 1200, 1200, 800 the
  // short one still joins, as the last of its run.
  const Case cases[] = {
      {"a full 1,452-byte round is one message", repeat(45, 1452), {45}},
      {"the 46th would pass the payload bound", repeat(46, 1452), {45, 1}},
      {"the segment count bounds small packets", repeat(65, 1000), {64, 1}},
      {"a shorter packet ends its run", concat(repeat(3, 1200), {800, 1200, 1200}), {4, 2}},
      {"a longer packet starts a new run", {1000, 1200, 1200}, {1, 2}},
      {"64 KiB datagrams go one per message", repeat(3, 65000), {1, 1, 1}},
      {"nothing to send", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.sizes), c.runs) << c.what;
}

TEST(GsoRun, AFullRoundOfRealPathDatagramsCrossesLoopbackWhole) {
  auto to = open_udp(SocketAddr(asio::ip::address_v4::loopback(), 0));
  auto from = open_udp(SocketAddr(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(to && from);
  const std::vector<size_t> sizes = concat(repeat(44, 1452), {1452, 700});
  const size_t total = std::accumulate(sizes.begin(), sizes.end(), size_t{0});
  std::vector<uint8_t> data(total);
  // The pattern repeats every 256 bytes and 1452 is no multiple of that, so swapped datagrams
  // change the bytes compared below.
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7);
  bool gso = from->gso;
  ASSERT_EQ(send_datagrams(from->fd, gso, reinterpret_cast<const sockaddr*>(&to->local), to->local_len, data.data(),
                           sizes.data(), sizes.size()),
            SendResult::Sent);
  EXPECT_EQ(gso, from->gso) << "the kernel refused a batch within its bounds";

  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536 + 4096);
  size_t datagrams = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
    pollfd p{to->fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    Received r = receive_datagrams(to->fd, buf.data(), buf.size());
    if (r.len <= 0) continue;
    size_t seg = r.segment ? r.segment : static_cast<size_t>(r.len);
    // Rounds up, because the last segment may be short; a read with no segment size counts as one
    // datagram. For example, 65,340 bytes in segments of 1452 add 45, and a lone 700 adds 1.
    datagrams += (static_cast<size_t>(r.len) + seg - 1) / seg;
    got.insert(got.end(), buf.begin(), buf.begin() + r.len);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(datagrams, sizes.size());
  ::close(to->fd);
  ::close(from->fd);
}

}  // namespace
}  // namespace kiv::quic::detail
