// A receiver that crashes and comes back on the same port with the same key: the sender's old connection is
// ended by the restarted node's stateless reset, so sends on it fail instead of succeeding into the void, and
// a resend of everything with the same op ids lands each message exactly once in the receiver's spool.
// The receiver is a kiv-test-node process; this test is the brain on its broker and feeds a spool keyed by op id.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "kiv/ipc/brain_client.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/wan/wan_message.hpp"
#include "support/pairnet_fixture.hpp"
#include "support/eventually.hpp"
#include "support/loopback_quic.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing_support::NodeProcess;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A UDP port free on both families right now.
uint16_t free_udp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int v4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    ::bind(v4, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&sa), &len);
    int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = sa.sin_port;
    bool ok = ::bind(v6, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0;
    ::close(v4);
    ::close(v6);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

// The brain of one receiver process: takes the first stream that appears, feeds its WAN messages into the
// spool, and ends at the stream's end or when the broker goes away.
class SpoolFeeder {
 public:
  SpoolFeeder(const NodeProcess& node, fs::path perch) : perch_(std::move(perch)) {
    testing_support::eventually([&] {
      auto client = ipc::BrainClient::connect_broker(node.socket(), 1);
      if (client) client_ = std::make_unique<ipc::BrainClient>(std::move(*client));
      return client_ != nullptr;
    });
    done_ = std::async(std::launch::async, [this] { return run(); });
  }
  // Waits (bounded) for the feed to end; its failure text, empty when it ended at the stream's end.
  std::string finish(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return "feed did not end";
    return done_.get();
  }
  // When the broker is gone (its process killed), the feed ends with its read error.
  void abandon() { (void)done_.wait_for(30s); }
  size_t stored() const { return stored_.load(); }
  size_t duplicates() const { return duplicates_.load(); }

 private:
  std::string run() {
    if (!client_) return "brain could not connect";
    uint64_t stream = 0;
    std::string origin, failed;
    const bool appeared = testing_support::eventually(
        [&] {
          auto streams = client_->net_streams();
          if (!streams) {
            failed = "net-streams: " + streams.error().message;
            return true;
          }
          if (streams->empty()) return false;
          stream = streams->front().stream_id;
          origin = streams->front().remote_id_hex;
          return true;
        },
        60s);
    if (!failed.empty()) return failed;
    if (!appeared) return "no stream appeared";
    if (auto s = client_->net_stream_subscribe(stream, 0); !s) return "subscribe: " + s.error().message;
    auto reader = ndjson_reader_new<wan::WanMessage>();
    for (;;) {
      auto event = client_->next_event();
      if (!event) return "read: " + event.error().message;
      if (auto* data = std::get_if<ipc::brain::NetStreamData>(&*event)) {
        if (data->stream_id != stream) continue;
        std::string_view chunk(reinterpret_cast<const char*>(data->data.data()), data->data.size());
        for (const auto& msg : reader.push_chunk(chunk)) {
          auto fresh = store::spool_enqueue(perch_, origin, msg.body, msg.op_id);
          if (!fresh) return "spool: " + fresh.error().message;
          ++(*fresh ? stored_ : duplicates_);
        }
      } else if (auto* eof = std::get_if<ipc::NetStreamEof>(&*event)) {
        if (eof->stream_id == stream) return "";
      } else if (auto* err = std::get_if<ipc::ErrorEvent>(&*event)) {
        return "broker error: " + err->message;
      }
    }
  }

  fs::path perch_;
  std::unique_ptr<ipc::BrainClient> client_;
  std::atomic<size_t> stored_{0};
  std::atomic<size_t> duplicates_{0};
  std::future<std::string> done_;
};

class PeerRestart : public pairnet_test::PairnetTest {};

std::string message_line(size_t i) {
  return to_line(wan::WanMessage{"inbox", "sender", fmt::format("message {}", i), fmt::format("op-{}", i)});
}

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST_F(PeerRestart, SendsToARestartedReceiverFailAndAResendLandsOnce) {
  uint16_t port = free_udp_port();
  ASSERT_NE(port, 0);
  NodeProcess::Options opts{KIV_TEST_NODE_BIN, home_of("receiver"), runtime_dir(), "receiver-box", false, port};
  auto receiver = std::make_unique<NodeProcess>();
  ASSERT_TRUE(receiver->start(opts)) << receiver->error();
  fs::path perch = dir_ / "perch";
  fs::create_directories(perch);

  auto sender_host = start_net_host(NetHostConfig{});
  ASSERT_TRUE(sender_host) << sender_host.error().message;
  NetHostPtr sender = *sender_host;
  auto target = testing_support::loopback_target(receiver->addr());
  ASSERT_TRUE(target) << target.error();
  ASSERT_FALSE(target->addrs.empty());

  auto dial = sender->dial_peer(*target);
  ASSERT_TRUE(dial) << dial.error().message;
  auto stream = sender->open_stream(dial->first);
  ASSERT_TRUE(stream) << stream.error().message;
  auto feeder = std::make_unique<SpoolFeeder>(*receiver, perch);
  constexpr size_t kBefore = 20;
  size_t sent = 0;
  for (; sent < kBefore; ++sent) {
    auto line = message_line(sent);
    ASSERT_TRUE(sender->send_stream(*stream, bytes_of(line), false)) << sent;
  }
  ASSERT_TRUE(testing_support::eventually([&] { return feeder->stored() >= kBefore; })) << feeder->stored();
  ASSERT_EQ(feeder->stored(), kBefore);

  // Crash and restart with the same home (so the same key) on the same port.
  auto killed_at = Clock::now();
  receiver->kill();
  feeder->abandon();
  receiver = std::make_unique<NodeProcess>();
  ASSERT_TRUE(receiver->start(opts)) << receiver->error();
  auto restarted_at = Clock::now();

  // The old connection is still believed up; the next packets on it meet the restarted node's reset.
  std::optional<IoError> failure;
  testing_support::eventually([&] {
    auto r = sender->send_stream(*stream, bytes_of(message_line(sent)), false);
    if (!r) failure = r.error();
    else ++sent;
    return failure.has_value();
  });
  ASSERT_TRUE(failure) << "sends to the restarted receiver kept succeeding";
  auto failed_at = Clock::now();
  EXPECT_NE(failure->message.find("reset"), std::string::npos) << failure->message;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("reset seen %lld ms after the restart (%lld ms after the kill), %zu sends succeeded meanwhile\n",
              static_cast<long long>(ms(failed_at - restarted_at)), static_cast<long long>(ms(failed_at - killed_at)),
              sent - kBefore);

  // The sender does not know which of its messages landed: it resends all of them with their op ids.
  feeder = std::make_unique<SpoolFeeder>(*receiver, perch);
  auto redial = sender->dial_peer(*target);
  ASSERT_TRUE(redial) << redial.error().message;
  auto restream = sender->open_stream(redial->first);
  ASSERT_TRUE(restream) << restream.error().message;
  const size_t total = sent + 1;  // the one whose send failed too
  for (size_t i = 0; i < total; ++i) {
    auto line = message_line(i);
    ASSERT_TRUE(sender->send_stream(*restream, bytes_of(line), i + 1 == total)) << i;
  }
  EXPECT_EQ(feeder->finish(60s), "");
  EXPECT_EQ(feeder->duplicates(), kBefore);
  auto rows = store::spool_peek(perch);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), total);
  std::set<std::string> bodies;
  for (const auto& row : *rows) bodies.insert(row.body);
  EXPECT_EQ(bodies.size(), total);
  receiver->stop();
}

}  // namespace
}  // namespace kiv::net
