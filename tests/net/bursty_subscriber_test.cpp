// A sender held back by a receiver's subscriber that reads in bursts, pausing longer than the sender's op bound:
// a send that runs out of time fails whole, nothing of its piece written, and the stream carries on, so every
// byte of a send answered as written reaches the subscriber, in order, and the stream ends whole.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "loopback_host.hpp"

#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/send_queue.hpp"
#include "support/eventually.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// A client that reads `burst` bytes of its connection at a time, then pauses for `pause`, until the end of
// the stream's frames.
class BurstyClient {
 public:
  BurstyClient(size_t burst, std::chrono::milliseconds pause) {
    auto [w, theirs] = client_ends();
    writer = std::move(w);
    reader_ = std::thread([this, peer = std::move(theirs), burst, pause]() mutable {
      std::string buf;
      std::vector<char> chunk(64 * 1024);
      for (size_t in_burst = 0;;) {
        if (in_burst >= burst) {
          std::this_thread::sleep_for(pause);  // the client's own pace, not a wait for the test
          in_burst = 0;
        }
        const ssize_t n = ::recv(peer.native_handle(), chunk.data(), chunk.size(), 0);
        if (n <= 0) return;
        in_burst += static_cast<size_t>(n);
        buf.append(chunk.data(), static_cast<size_t>(n));
        if (take_frames(buf)) return;
      }
    });
  }
  ~BurstyClient() {
    if (reader_.joinable()) reader_.join();
  }

  ipc::ClientWriterPtr writer;

  // The stream's bytes as the frames carried them, whether they ran on without a gap, and its end.
  std::vector<uint8_t> bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  bool in_order() {
    std::lock_guard lock(mu_);
    return in_order_;
  }
  std::optional<ipc::Envelope> eof() {
    std::lock_guard lock(mu_);
    return eof_;
  }

 private:
  // Takes the whole frames at the front of `buf`; true once the end came.
  bool take_frames(std::string& buf) {
    size_t off = 0;
    bool ended = false;
    while (buf.size() - off >= 4) {
      auto* p = reinterpret_cast<const uint8_t*>(buf.data() + off);
      const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
      if (buf.size() - off < 4 + n) break;
      auto e = ipc::decode_frame_body(std::string_view(buf).substr(off + 4, n));
      off += 4 + n;
      EXPECT_TRUE(e.has_value());
      if (!e) continue;
      std::lock_guard lock(mu_);
      if (e->kind == "net-stream-eof") {
        eof_ = std::move(*e);
        ended = true;
        break;
      }
      if (e->kind != "net-stream-data") continue;
      in_order_ &= e->payload.at("seq").get<uint64_t>() == next_seq_;
      next_seq_ = e->payload.at("seq").get<uint64_t>() + 1;
      auto data = json::b64_decode(e->payload.at("data_b64").get<std::string>());
      if (data) bytes_.insert(bytes_.end(), data->begin(), data->end());
    }
    buf.erase(0, off);
    return ended;
  }

  std::mutex mu_;
  std::vector<uint8_t> bytes_;
  uint64_t next_seq_ = 0;
  bool in_order_ = true;
  std::optional<ipc::Envelope> eof_;
  std::thread reader_;
};

TEST(BurstySubscriber, ASendHeldPastItsBoundFailsWholeAndTheStreamCarriesOn) {
  NetHostConfig small;
  small.stream_log_bytes = 2 << 20;  // the receiver holds back its reading early
  auto a = start_host();
  auto b = start_host(std::move(small));
  ASSERT_TRUE(a && b);
  constexpr auto kBound = 1s;
  a->set_op_bound(kBound);
  auto dialed = a->dial_peer(addr_of(b));
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto sid = a->open_stream(dialed->first);
  ASSERT_TRUE(sid) << sid.error().message;
  // The receiver learns of the stream from its first byte.
  std::vector<uint8_t> sent = {'0'};
  ASSERT_TRUE(a->send_stream(*sid, sent, false));
  uint64_t incoming = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : b->list_streams())
      if (!s.initiated_locally) incoming = s.stream_id;
    return incoming != 0;
  }));
  // Bursts far apart, each paused past the sender's bound.
  BurstyClient reader(2 << 20, 1500ms);
  ASSERT_TRUE(b->subscribe_stream(incoming, reader.writer, 0));

  // Pieces of a size that does not divide the stream's send buffer, so that one is in flight part-way when
  // the sender is held back. A send that ran out of time is sent again.
  constexpr size_t kTotal = 16 << 20;
  constexpr size_t kPiece = 100000;
  size_t timeouts = 0;
  for (uint8_t n = 1; sent.size() < kTotal; ++n) {
    std::vector<uint8_t> piece(kPiece);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(n + i * 7);
    for (int attempt = 0;; ++attempt) {
      auto r = a->send_stream(*sid, piece, false);
      if (r) break;
      ASSERT_EQ(r.error().message, op_bound_exceeded(kBound).message) << "after " << sent.size() << " bytes";
      ASSERT_LT(attempt, 100) << "the stream never took the piece";
      ++timeouts;
    }
    sent.insert(sent.end(), piece.begin(), piece.end());
  }
  auto finished = a->send_stream(*sid, {}, true);
  for (int attempt = 0; !finished && attempt < 100; ++attempt) {
    ASSERT_EQ(finished.error().message, op_bound_exceeded(kBound).message);
    finished = a->send_stream(*sid, {}, true);
  }
  ASSERT_TRUE(finished) << finished.error().message;
  std::printf("[ bursty   ] %zu bytes sent, %zu sends ran out of their %lld ms bound and were sent again\n",
              sent.size(), timeouts, static_cast<long long>(kBound.count() * 1000));

  ASSERT_TRUE(eventually([&] { return reader.eof().has_value(); }, 180s));
  EXPECT_FALSE(reader.eof()->payload.contains("cut")) << reader.eof()->payload.dump();
  EXPECT_TRUE(reader.in_order());
  const std::vector<uint8_t> got = reader.bytes();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes of the sends answered as written did not arrive as sent";
}

}  // namespace
}  // namespace kiv::net
