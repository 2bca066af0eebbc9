// Pumps of network-stream subscribers against a client that never reads: however often it subscribes to a
// stream, the broker's threads stay within a bound and another client is still answered, whether the broker
// runs in this process or in a node process of its own; and a pump whose thread cannot start still lets its
// connection undo what it had set up; and a pump that ends while it holds a record it took writes nothing more.
// (Pumps replaced by another client are tested with the logs themselves.)
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_client.hpp"

#include "kiv/broker/testing/refusing_spawner.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/subscriber_feed.hpp"
#include "kiv/net/testing/host_probe.hpp"
#include "support/node_process.hpp"
#include "support/runtime_dir.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestClient;
using testing_support::eventually;
namespace fs = std::filesystem;

constexpr uint64_t kChunks = 64;
constexpr size_t kResubscribes = 3000;
constexpr size_t kThreadSlack = 64;

// The threads of process `pid` (this one when 0).
size_t thread_count(pid_t pid = 0) {
  const std::string dir = pid ? fmt::format("/proc/{}/task", pid) : std::string("/proc/self/task");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The resident memory of process `pid` (this one when 0), in KiB.
uint64_t vm_rss_kib(pid_t pid = 0) {
  const std::string status = testing_support::read_text(pid ? fmt::format("/proc/{}/status", pid) : "/proc/self/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// The streams the broker's host lists, through `c`.
std::optional<json::Value> listed_streams(TestClient& c) {
  c.send("net-streams");
  auto reply = c.wait_for("net-streams-reply");
  if (!reply) return std::nullopt;
  return reply->payload.at("streams");
}

// Opens a stream on the broker's own loopback connection through `c` and sends it kChunks pieces of 64 KiB;
// the id of the (new) stream that logs them, once it holds them all.
std::optional<uint64_t> stream_holding_chunks(TestClient& c) {
  const auto known = listed_streams(c);
  if (!known) return std::nullopt;
  c.send("net-dial-loopback");
  auto dialed = c.wait_for("net-dialed");
  if (!dialed) return std::nullopt;
  c.send("net-stream-open", json::Value{{"conn_id", dialed->payload.at("conn_id")}});
  auto opened = c.wait_for("net-stream-opened");
  if (!opened) return std::nullopt;
  const uint64_t sent_on = opened->payload.at("stream_id").get<uint64_t>();
  const std::string piece = json::b64_encode(std::string(net::kStreamChunkMax, 'p'));
  for (uint64_t i = 0; i < kChunks; ++i)
    c.send("net-stream-send", json::Value{{"stream_id", sent_on}, {"data_b64", piece}});
  std::optional<uint64_t> logged;
  eventually([&] {
    const auto streams = listed_streams(c);
    if (!streams) return false;
    for (const auto& s : *streams) {
      const bool fresh = std::none_of(known->begin(), known->end(),
                                      [&](const json::Value& k) { return k.at("stream_id") == s.at("stream_id"); });
      if (fresh && !s.value("initiated_locally", false) && s.at("next_seq") == kChunks)
        logged = s.at("stream_id").get<uint64_t>();
    }
    return logged.has_value();
  });
  return logged;
}

// A client that reads nothing, with a receive buffer of 4 KiB, so that a write to it soon stays stuck.
std::unique_ptr<TestClient> never_reading(const std::string& name) {
  auto c = TestClient::connect(name);
  const int small = 4096;
  if (c) {
    EXPECT_EQ(::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  return c;
}

// Whether the broker has read everything `c` sent: nothing of it is left on the socket.
bool all_read(const TestClient& c) {
  int queued = -1;
  return ::ioctl(c.fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
}

// The most threads and resident memory process `pid` showed while this lived, looked at every millisecond.
class PeakUse {
 public:
  explicit PeakUse(pid_t pid) : sampler_([this, pid] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), thread_count(pid));
        rss_kib_ = std::max(rss_kib_.load(), vm_rss_kib(pid));
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  ~PeakUse() { stop(); }
  void stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  size_t threads() const { return threads_; }
  uint64_t rss_kib() const { return rss_kib_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> threads_{0};
  std::atomic<uint64_t> rss_kib_{0};
  std::thread sampler_;
};

// What a churn left behind.
struct Churn {
  size_t threads_before = 0;
  size_t threads_peak = 0;
  size_t threads_after = 0;  // once the broker read every request, given a while to settle
  uint64_t rss_before_kib = 0;
  uint64_t rss_peak_kib = 0;
  uint64_t rss_after_kib = 0;
  std::optional<int64_t> fresh_reply_ms;  // a fresh client's "net-streams" answered, meanwhile
};

// A client that never reads subscribes to `stream` from its start kResubscribes times, in bursts of ten, against
// the broker serving `name` in process `pid` (this one when 0); then a fresh client asks for the stream list.
// The client that never reads goes at the end.
Churn churn(const std::string& name, pid_t pid, uint64_t stream) {
  Churn out;
  out.threads_before = thread_count(pid);
  out.rss_before_kib = vm_rss_kib(pid);
  auto stalled = never_reading(name);
  PeakUse peak(pid);
  const json::Value subscribe{{"stream_id", stream}, {"from_seq", 0}};
  for (size_t i = 0; i < kResubscribes; ++i) {
    stalled->send("net-stream-subscribe", subscribe);
    // In bursts, so that some of the pumps they would start run before the next one replaces them.
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return all_read(*stalled); })) << "the broker stopped reading";
  eventually([&] { return thread_count(pid) <= out.threads_before + kThreadSlack; }, 20s);
  out.threads_after = thread_count(pid);
  out.rss_after_kib = vm_rss_kib(pid);

  const auto asked = Clock::now();
  auto fresh = TestClient::connect(name);
  if (fresh) {
    fresh->send("net-streams");
    if (fresh->wait_for("net-streams-reply", 120s))
      out.fresh_reply_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  }
  peak.stop();
  out.threads_peak = peak.threads();
  out.rss_peak_kib = peak.rss_kib();
  std::printf("[ figures  ] %zu re-subscribes: threads %zu before, %zu at most, %zu after; VmRSS %llu "
              "KiB before, %llu at most, %llu after; fresh client answered in %lld ms\n",
              kResubscribes, out.threads_before, out.threads_peak, out.threads_after,
              static_cast<unsigned long long>(out.rss_before_kib), static_cast<unsigned long long>(out.rss_peak_kib),
              static_cast<unsigned long long>(out.rss_after_kib),
              static_cast<long long>(out.fresh_reply_ms.value_or(-1)));
  return out;
}

void expect_bounded(const Churn& c) {
  EXPECT_LE(c.threads_peak, c.threads_before + kThreadSlack);
  EXPECT_LE(c.threads_after, c.threads_before + kThreadSlack);
  ASSERT_TRUE(c.fresh_reply_ms) << "a fresh client was not answered";
  EXPECT_LT(*c.fresh_reply_ms, 60000);
}

class StreamPumpTest : public testing::BrokerFixture {
 protected:
  net::NetHostPtr broker_host() override {
    net::NetHostConfig config;
    config.pump_spawner = pumps_.spawner();
    auto host = net::start_net_host(std::move(config));
    EXPECT_TRUE(host) << host.error().message;
    return host ? *host : nullptr;
  }
  // A stuck write stays stuck for the whole test, so that only a pump that gives up or moves can leave.
  std::chrono::seconds client_send_timeout() override { return std::chrono::seconds(600); }
  // Starts the host's pumps, or refuses to.
  testing::RefusingSpawner pumps_;
};

TEST_F(StreamPumpTest, AClientThatNeverReadsHoldsNoMoreThreadsHoweverOftenItSubscribes) {
  auto setup = client();
  ASSERT_TRUE(setup);
  const auto stream = stream_holding_chunks(*setup);
  ASSERT_TRUE(stream) << "no stream came to hold the chunks";
  const Churn c = churn(name_, 0, *stream);
  expect_bounded(c);
  // With the client gone, so are its connection and its pump.
  EXPECT_TRUE(eventually([&] { return thread_count() <= c.threads_before; })) << thread_count();
}

TEST_F(StreamPumpTest, APumpThatCannotStartStillLetsItsConnectionUndoItsSubscriptions) {
  auto setup = client();
  ASSERT_TRUE(setup);
  const auto first = stream_holding_chunks(*setup);
  const auto second = stream_holding_chunks(*setup);
  ASSERT_TRUE(first && second);
  auto c = client();
  ASSERT_TRUE(c);
  c->send("net-stream-subscribe", json::Value{{"stream_id", *first}, {"from_seq", 0}});
  ASSERT_TRUE(c->wait_for("net-stream-data"));
  {
    const testing::RefusingSpawner::Refusing refusing(pumps_);
    c->send("net-stream-subscribe", json::Value{{"stream_id", *second}, {"from_seq", 0}});
    // The connection ends; its writer goes once nothing holds it, so the client reads to the end.
    EXPECT_TRUE(eventually([&] {
      (void)c->next(100ms);
      return c->closed();
    })) << "the connection was never let go\n" << captured_stderr();
  }
  for (uint64_t id : {*first, *second}) {
    SCOPED_TRACE(id);
    auto log = net::testing::HostProbe::stream_log(*broker_->net, id);
    ASSERT_TRUE(log);
    EXPECT_TRUE(eventually([&] { return !log->subscribed(); }));
  }
}

// A record of a log as the pumps see it.
struct Numbered {
  uint64_t seq;
};
using NumberedCore = net::FeedCore<Numbered>;

// A client's writer on one end of a socket pair, and the other end to read what it wrote.
struct WrittenTo {
  ipc::ClientWriterPtr writer;
  platform::LocalStream peer;
};

std::optional<WrittenTo> written_to() {
  auto pair = platform::local_stream_pair();
  if (!pair) return std::nullopt;
  auto [ours, theirs] = std::move(*pair);
  auto [recv, send] = std::move(ours).split();
  return WrittenTo{std::make_shared<ipc::ClientWriter>(std::move(send)), std::move(theirs)};
}

// Whatever ends a subscription while its pump is between taking a record and writing it, the record is not
// written: the pump finds the writer free, and must still look at whether it has ended.
TEST(EndedPumpTest, APumpEndedWhileItHoldsARecordWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(NumberedCore&, const WrittenTo& client, const WrittenTo& other)> end;  // core's lock held
  };
  const Case cases[] = {
      {"detached by its client", [](NumberedCore& core, const WrittenTo& client,
                                    const WrittenTo&) { EXPECT_TRUE(core.detach(client.writer.get())); }},
      {"replaced by another client",
       [](NumberedCore& core, const WrittenTo&, const WrittenTo& other) { (void)core.attach(other.writer, 0); }},
      {"its log closed", [](NumberedCore& core, const WrittenTo&, const WrittenTo&) { core.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = written_to();
    auto other = written_to();
    ASSERT_TRUE(client && other);
    auto core = std::make_shared<NumberedCore>();
    std::shared_ptr<NumberedCore::Sub> sub;
    {
      std::lock_guard lock(core->mu);
      sub = core->attach(client->writer, 0);
    }
    // The pump holds the record it took until the subscription has ended.
    struct Holding {
      std::atomic<bool> took{false};
      std::atomic<bool> go{false};
      std::atomic<bool> wrote{false};
      std::atomic<bool> returned{false};
    };
    auto holding = std::make_shared<Holding>();
    net::start_pump(
        core, sub, spawn_detached,
        [holding](ipc::ClientWriter& w, const Numbered& r, const std::atomic<bool>* give_up) {
          holding->took = true;
          testing_support::eventually([&] { return holding->go.load(); });
          const bool ok = w.write(ipc::output_envelope(0, r.seq, std::vector<uint8_t>(8, 'r')), give_up).has_value();
          holding->wrote = ok;
          holding->returned = true;
          return ok;
        },
        [](ipc::ClientWriter&, uint64_t, const std::optional<std::string>&, const std::atomic<bool>*) {
          return true;
        });
    {
      std::lock_guard lock(core->mu);
      core->push(Numbered{0});
    }
    ASSERT_TRUE(eventually([&] { return holding->took.load(); }));
    {
      std::lock_guard lock(core->mu);
      c.end(*core, *client, *other);
      EXPECT_TRUE(sub->ended.load());
    }
    holding->go = true;
    ASSERT_TRUE(eventually([&] { return holding->returned.load(); }));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(core->mu);
      return !sub->pumped;
    })) << "the pump did not end";
    EXPECT_FALSE(holding->wrote.load());
    int queued = -1;
    EXPECT_EQ(::ioctl(client->peer.native_handle(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0) << "an ended pump wrote to its client";
  }
}

// The same churn against a broker in a node process of its own, with its usual send timeout.
class NodeStreamPumpTest : public testing_support::RuntimeDirTest {};

TEST_F(NodeStreamPumpTest, AClientThatNeverReadsHoldsNoMoreThreadsOfANodeHoweverOftenItSubscribes) {
  testing_support::NodeProcess node;
  ASSERT_TRUE(node.start({KIV_TEST_NODE_BIN, fs::path(dir_) / "node", fs::path(dir_), "churn-box"})) << node.error();
  // The broker's socket may show up a moment after the node's READY line.
  const auto socket_path = platform::local_socket_path(node.socket());
  ASSERT_TRUE(socket_path);
  ASSERT_TRUE(eventually([&] { return fs::exists(*socket_path); }));
  auto setup = TestClient::connect(node.socket());
  ASSERT_TRUE(setup);
  const auto stream = stream_holding_chunks(*setup);
  ASSERT_TRUE(stream) << "no stream came to hold the chunks";
  const Churn c = churn(node.socket(), node.pid(), *stream);
  expect_bounded(c);
}

}  // namespace
}  // namespace kiv::broker
