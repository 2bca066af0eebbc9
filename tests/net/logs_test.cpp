#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "frame_sink.hpp"

#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/presence_log.hpp"
#include "kiv/net/stream_log.hpp"

namespace kiv::net {
namespace {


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
  FrameSink sub;
  log.attach(sub.writer, 0);
  log.publish("connected", 3, "cc");
  auto frames = sub.take();
  EXPECT_EQ(seqs_of(frames, "net-presence-event"), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(frames[0].payload.dump(), R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"aa"})");

  FrameSink late;
  log.attach(late.writer, 10);
  EXPECT_TRUE(late.take().empty());
  EXPECT_TRUE(sub.take().empty());  // replaced: the first subscriber hears nothing more
  log.publish("connected", 4, "dd");
  EXPECT_EQ(seqs_of(late.take(), "net-presence-event"), (std::vector<uint64_t>{4}));
  EXPECT_FALSE(log.detach(sub.writer.get()));  // an old client's clean-up leaves the newer subscription
  EXPECT_TRUE(log.detach(late.writer.get()));
}

TEST(PresenceLog, KeepsTheNewest4096) {
  PresenceLog log;
  for (uint64_t i = 0; i < 4097; ++i) log.publish("connected", i, "x");
  FrameSink sub;
  log.attach(sub.writer, 0);
  auto seqs = seqs_of(sub.take(), "net-presence-event");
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
  FrameSink sub;
  log.attach(sub.writer, 0);
  auto frames = sub.take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload.dump(), R"({"stream_id":7,"seq":0,"data_b64":"aGk="})");
  EXPECT_EQ(frames[2].kind, "net-stream-eof");
  EXPECT_EQ(frames[2].payload.dump(), R"({"stream_id":7,"next_seq":2})");

  FrameSink beyond;
  log.attach(beyond.writer, 9);
  frames = beyond.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "net-stream-eof");
}

TEST(StreamLog, ReplacementDetachAndEviction) {
  StreamLog log(1);
  const uint8_t b[] = {1};
  for (int i = 0; i < 4097; ++i) log.append(b);
  FrameSink first;
  log.attach(first.writer, 0);
  auto seqs = seqs_of(first.take(), "net-stream-data");
  ASSERT_EQ(seqs.size(), 4096u);
  EXPECT_EQ(seqs.front(), 1u);

  FrameSink second;
  log.attach(second.writer, 4097);
  log.detach(first.writer.get());  // not the subscriber any more: nothing changes
  log.append(b);
  EXPECT_TRUE(first.take().empty());
  EXPECT_EQ(seqs_of(second.take(), "net-stream-data"), (std::vector<uint64_t>{4097}));
  log.detach(second.writer.get());
  log.append(b);
  EXPECT_TRUE(second.take().empty());
  EXPECT_EQ(log.progress(), std::make_pair(uint64_t{4099}, false));
}

}  // namespace
}  // namespace kiv::net
