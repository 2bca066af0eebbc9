#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/presence_log.hpp"
#include "kiv/net/stream_log.hpp"

namespace kiv::net {
namespace {

// A subscriber: the ClientWriter of one end of a socket pair; a thread reads its frames off the other end
// (a log writes thousands of frames, more than a socket buffer holds).
class Subscriber {
 public:
  ipc::ClientWriterPtr writer;

  Subscriber() {
    auto pair = platform::local_stream_pair();
    EXPECT_TRUE(pair);
    auto [mine, theirs] = std::move(*pair);
    auto [recv, send] = std::move(mine).split();
    (void)recv;
    writer = std::make_shared<ipc::ClientWriter>(std::move(send));
    peer_fd_ = theirs.native_handle();
    reader_ = std::thread([this, peer = std::move(theirs)]() mutable {
      for (;;) {
        auto env = ipc::read_frame(peer);
        if (!env) return;
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(*env));
      }
    });
  }
  ~Subscriber() {
    ::shutdown(peer_fd_, SHUT_RDWR);  // the log may still hold the writer: end the reader from its side
    reader_.join();
  }

  // The frames that arrived since the last call, once nothing new came for 100 ms.
  std::vector<ipc::Envelope> frames() {
    size_t seen = SIZE_MAX;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (frames_.size() == seen) return std::exchange(frames_, {});
        seen = frames_.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::mutex mu_;
  std::vector<ipc::Envelope> frames_;
  std::thread reader_;
  int peer_fd_ = -1;
};

std::vector<uint64_t> seqs_of(const std::vector<ipc::Envelope>& frames, std::string_view kind) {
  std::vector<uint64_t> out;
  for (const auto& f : frames)
    if (f.kind == kind) out.push_back(f.payload.at("seq").get<uint64_t>());
  return out;
}

TEST(PresenceLog, ReplayThenLive) {
  PresenceLog log;
  log.publish("connected", 1, "aa");
  log.publish("connected", 2, "bb");
  log.publish("disconnected", 1, "aa");
  Subscriber sub;
  log.attach(sub.writer, 0);
  log.publish("connected", 3, "cc");
  auto frames = sub.frames();
  EXPECT_EQ(seqs_of(frames, "net-presence-event"), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(frames[0].payload.dump(), R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"aa"})");

  Subscriber late;
  log.attach(late.writer, 10);
  EXPECT_TRUE(late.frames().empty());
  EXPECT_TRUE(sub.frames().empty());  // replaced: the first subscriber hears nothing more
  log.publish("connected", 4, "dd");
  EXPECT_EQ(seqs_of(late.frames(), "net-presence-event"), (std::vector<uint64_t>{4}));
  EXPECT_FALSE(log.detach(sub.writer.get()));  // an old client's clean-up leaves the newer subscription
  EXPECT_TRUE(log.detach(late.writer.get()));
}

TEST(PresenceLog, KeepsTheNewest4096) {
  PresenceLog log;
  for (uint64_t i = 0; i < 4097; ++i) log.publish("connected", i, "x");
  Subscriber sub;
  log.attach(sub.writer, 0);
  auto seqs = seqs_of(sub.frames(), "net-presence-event");
  ASSERT_EQ(seqs.size(), 4096u);
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs.back(), 4096u);
}

TEST(StreamLog, SubscribedAfterTheEndGetsEverythingThenEof) {
  StreamLog log(7);
  const uint8_t a[] = {'h', 'i'};
  log.append(a);
  log.append(a);
  log.finish();
  Subscriber sub;
  log.attach(sub.writer, 0);
  auto frames = sub.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.dump(), R"({"stream_id":7,"seq":0,"data_b64":"aGk="})");
  EXPECT_EQ(frames[2].kind, "net-stream-eof");
  EXPECT_EQ(frames[2].payload.dump(), R"({"stream_id":7,"next_seq":2})");

  Subscriber beyond;
  log.attach(beyond.writer, 9);
  frames = beyond.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "net-stream-eof");
}

TEST(StreamLog, ReplacementDetachAndEviction) {
  StreamLog log(1);
  const uint8_t b[] = {1};
  for (int i = 0; i < 4097; ++i) log.append(b);
  Subscriber first;
  log.attach(first.writer, 0);
  auto seqs = seqs_of(first.frames(), "net-stream-data");
  ASSERT_EQ(seqs.size(), 4096u);
  EXPECT_EQ(seqs.front(), 1u);

  Subscriber second;
  log.attach(second.writer, 4097);
  log.detach(first.writer.get());  // not the subscriber any more: nothing changes
  log.append(b);
  EXPECT_TRUE(first.frames().empty());
  EXPECT_EQ(seqs_of(second.frames(), "net-stream-data"), (std::vector<uint64_t>{4097}));
  log.detach(second.writer.get());
  log.append(b);
  EXPECT_TRUE(second.frames().empty());
  EXPECT_EQ(log.progress(), std::make_pair(uint64_t{4099}, false));
}

}  // namespace
}  // namespace kiv::net
