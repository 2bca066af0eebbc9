// Subscribers that read slower than their log is written, or stop reading: each is served from the log at its
// own pace, so a slow but live reader gets everything (a host's stream holds back its reading while its
// subscriber is behind), and neither holds up the host's runtime or another subscriber. A subscriber's pump is
// a thread of its own that ends with its subscription.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "frame_sink.hpp"
#include "host_streams.hpp"

#include "kiv/ipc/codec.hpp"
#include "kiv/json/base64.hpp"
#include "kiv/net/net_host.hpp"
#include "kiv/net/presence_log.hpp"
#include "kiv/net/stream_log.hpp"
#include "kiv/net/testing/host_probe.hpp"
#include "support/eventually.hpp"
#include "support/fd_text.hpp"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

constexpr std::string_view kEof = "net-stream-eof";

bool is_error(const ipc::Envelope& e) { return e.kind == "error"; }
bool is_eof(const ipc::Envelope& e) { return e.kind == kEof; }


std::string bytes_of(const ipc::Envelope& data) {
  auto bytes = json::b64_decode(data.payload.at("data_b64").get<std::string>());
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// A client whose reading the test sets. The host side is the ClientWriter of one end of a socket pair with a
// small send buffer, so that the client's reading, not the kernel's buffer, holds frames back; a thread at the
// other end reads frames, waiting `gap` before each one while `slow(frames read so far)` holds. A client made
// stopped reads nothing until start().
class PacedClient {
 public:
  using Slow = std::function<bool(size_t)>;

  explicit PacedClient(std::chrono::milliseconds gap = 0ms, Slow slow = nullptr, bool stopped = false)
      : gap_(gap), slow_(std::move(slow)) {
    auto pair = platform::local_stream_pair();
    EXPECT_TRUE(pair);
    auto [mine, theirs] = std::move(*pair);
    const int small = 4096;
    EXPECT_EQ(::setsockopt(mine.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto [recv, send] = std::move(mine).split();
    (void)recv;
    writer = std::make_shared<ipc::ClientWriter>(std::move(send));
    peer_.emplace(std::move(theirs));
    if (!stopped) start();
  }
  ~PacedClient() {
    close();
    if (reader_.joinable()) reader_.join();
  }
  PacedClient(const PacedClient&) = delete;
  PacedClient& operator=(const PacedClient&) = delete;

  ipc::ClientWriterPtr writer;

  void start() {
    reader_ = std::thread([this] {
      for (size_t n = 0;; ++n) {
        if (slow_ && slow_(n)) std::this_thread::sleep_for(gap_);
        auto env = ipc::read_frame(*peer_);
        if (!env) return;
        std::lock_guard lock(mu_);
        frames_.push_back(std::move(*env));
      }
    });
  }

  // The bytes written to the client and not yet read.
  size_t unread() {
    int n = 0;
    return ::ioctl(peer_->native_handle(), FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
  }

  // Shuts the client's end down, as the broker does to a client connection it drops.
  void close() { ::shutdown(peer_->native_handle(), SHUT_RDWR); }

  std::vector<ipc::Envelope> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // Waits (two minutes at most) for a frame that `last` accepts; the frames up to and including it, or all
  // received when none came.
  std::vector<ipc::Envelope> until(const std::function<bool(const ipc::Envelope&)>& last) {
    std::vector<ipc::Envelope> got;
    const bool arrived = eventually(
        [&] {
          std::lock_guard lock(mu_);
          auto found = std::find_if(frames_.begin(), frames_.end(), last);
          if (found == frames_.end()) return false;
          got.assign(frames_.begin(), found + 1);
          return true;
        },
        120s);
    if (arrived) return got;
    ADD_FAILURE() << "the awaited frame never arrived";
    return frames();
  }
  std::vector<ipc::Envelope> until_seq(std::string_view kind, uint64_t seq) {
    return until([&](const ipc::Envelope& e) { return e.kind == kind && e.payload.at("seq") == seq; });
  }

 private:
  const std::chrono::milliseconds gap_;
  const Slow slow_;
  std::optional<platform::LocalStream> peer_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<ipc::Envelope> frames_;
};

// A log under test, as its subscriber sees it. Record i carries the text "line i".
struct Target {
  std::string_view kind;  // of the records' frames
  std::function<void(uint64_t)> add;
  std::function<void()> end;  // a stream's end; nothing for presence
  std::function<void(const ipc::ClientWriterPtr&, uint64_t)> attach;
  std::function<bool()> subscribed;
  std::function<std::string(const ipc::Envelope&)> text;
};

std::string line(uint64_t i) { return fmt::format("line {}", i); }

// A stream log (id 3) under a budget of `budget` bytes; each chunk is the line padded to `chunk` bytes.
Target stream_target(size_t capacity, size_t budget, size_t chunk) {
  auto log = std::make_shared<StreamLog>(3, capacity, std::make_shared<StreamLogBudget>(budget));
  return Target{
      kData,
      [log, chunk](uint64_t i) {
        std::string text = line(i);
        text.resize(std::max(chunk, text.size()), ' ');
        log->append(std::vector<uint8_t>(text.begin(), text.end()));
      },
      [log] { log->finish(); },
      [log](const ipc::ClientWriterPtr& w, uint64_t from) { log->attach(w, from); },
      [log] { return log->subscribed(); },
      [](const ipc::Envelope& e) {
        std::string text = bytes_of(e);
        return text.substr(0, text.find(' ', 5));
      },
  };
}

Target presence_target(size_t capacity) {
  auto log = std::make_shared<PresenceLog>(capacity);
  return Target{
      kPresence,
      [log](uint64_t i) { log->publish("connected", i, line(i)); },
      [] {},
      [log](const ipc::ClientWriterPtr& w, uint64_t from) { log->attach(w, from); },
      [log] { return log->subscribed(); },
      [](const ipc::Envelope& e) { return e.payload.at("remote_id_hex").get<std::string>(); },
  };
}

struct TargetCase {
  const char* name;
  std::function<Target()> make;
};

// A reader that takes one frame every 20 ms while 3,000 records are written as fast as they can be (and for
// its first 100 frames), far behind the writer for all that time: it still gets every record, in order, with
// no notice, and stays subscribed.
TEST(SlowSubscriber, GetsEverythingTheLogKeepsAtItsOwnPace) {
  const TargetCase cases[] = {
      {"stream", [] { return stream_target(kStreamLogCapacity, kStreamLogBytes, 0); }},
      {"presence", [] { return presence_target(kPresenceCapacity); }},
  };
  constexpr uint64_t kRecords = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = c.make();
    std::atomic<bool> written{false};
    PacedClient client(20ms, [&](size_t n) { return !written.load() || n < 100; });
    t.attach(client.writer, 0);
    for (uint64_t i = 0; i < kRecords; ++i) t.add(i);
    EXPECT_TRUE(t.subscribed()) << "dropped while far behind";
    written = true;
    t.end();
    auto frames = client.until_seq(t.kind, kRecords - 1);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), is_error), 0);
    ASSERT_EQ(seqs_of(frames, t.kind), range(0, kRecords));
    for (uint64_t i = 0; i < kRecords; ++i) ASSERT_EQ(t.text(frames[i]), line(i)) << i;
    if (t.kind == kData) {
      auto tail = client.until(is_eof);
      EXPECT_EQ(tail.size(), kRecords + 1);
      EXPECT_EQ(tail.back().payload.at("next_seq"), kRecords);
      // Given its end, the subscription holds the log no more.
      EXPECT_TRUE(eventually([&] { return !t.subscribed(); }));
    } else {
      EXPECT_TRUE(t.subscribed());
    }
  }
}

// Everything a subscriber got of a stream, up to its end: the chunks are numbered from 0 without a gap and
// the end names the next number; their bytes in order.
std::string stream_bytes(const std::vector<ipc::Envelope>& frames) {
  EXPECT_FALSE(frames.empty());
  if (frames.empty()) return {};
  EXPECT_EQ(seqs_of(frames, kData), range(0, frames.size() - 1));
  EXPECT_TRUE(is_eof(frames.back()));
  EXPECT_EQ(frames.back().payload.at("next_seq"), frames.size() - 1);
  std::string bytes;
  for (size_t i = 0; i + 1 < frames.size(); ++i) bytes += bytes_of(frames[i]);
  return bytes;
}

// A host whose logs keep far less than the stream carries (4 MiB), and a reader far slower than the sender
// (a frame per millisecond for its first 2,000 frames): on the loopback pipe and on QUIC between two hosts, the
// stream holds back its reading while its subscriber is behind, so every send goes through and the
// subscriber gets every byte, in order, then the end, with no "error".
TEST(SlowSubscriber, ALiveOneLosesNothingOfAStreamLongerThanTheLogKeeps) {
  constexpr size_t kBytes = size_t{24} << 20;
  const bool quic_cases[] = {false, true};
  for (const bool over_quic : quic_cases) {
    SCOPED_TRACE(over_quic ? "QUIC" : "loopback pipe");
    NetHostConfig config;
    config.stream_log_bytes = 4 << 20;
    auto receiver = start_net_host(std::move(config));
    ASSERT_TRUE(receiver) << receiver.error().message;
    NetHostPtr sender = *receiver;
    if (over_quic) {
      auto started = start_net_host(NetHostConfig{});
      ASSERT_TRUE(started) << started.error().message;
      sender = *started;
    }
    uint64_t send = 0, logged = 0;
    if (over_quic) {
      auto addr = quic::endpoint_addr_from_json((*receiver)->own_addr());
      ASSERT_TRUE(addr);
      auto dialed = sender->dial_peer(*addr);
      ASSERT_TRUE(dialed) << dialed.error().message;
      auto opened = sender->open_stream(dialed->first);
      ASSERT_TRUE(opened) << opened.error().message;
      send = *opened;
      // The peer's stream shows once its first bytes arrive.
      const uint8_t first[] = {'0'};
      ASSERT_TRUE(sender->send_stream(send, first, false));
      ASSERT_TRUE(eventually([&] { return !(*receiver)->list_streams().empty(); }));
      logged = (*receiver)->list_streams().front().stream_id;
    } else {
      Pair pair = open_pair(sender, sender->dial_loopback().first);
      send = pair.send;
      logged = pair.log;
    }
    PacedClient slow(1ms, [](size_t n) { return n < 2000; });
    ASSERT_TRUE((*receiver)->subscribe_stream(logged, slow.writer, 0));

    std::string sent = over_quic ? "0" : "";
    std::vector<uint8_t> piece(64 << 10);
    for (size_t at = 0, round = 0; at < kBytes; at += piece.size(), ++round) {
      std::fill(piece.begin(), piece.end(), static_cast<uint8_t>('a' + round % 26));
      sent.append(piece.begin(), piece.end());
      ASSERT_TRUE(sender->send_stream(send, piece, false)) << round;
    }
    ASSERT_TRUE(sender->send_stream(send, {}, true));
    auto frames = slow.until(is_eof);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), is_error), 0);
    EXPECT_EQ(frames.back().payload.dump().find("cut"), std::string::npos) << "a whole stream said it was cut";
    EXPECT_TRUE(stream_bytes(frames) == sent) << "the subscriber did not get the stream whole";
    EXPECT_LE(testing::HostProbe::stream_log_bytes_held(**receiver), (4u << 20) + kStreamChunkMax + kChunkRecordCost);
  }
}

// Two stalled subscribers (one for each runtime worker a blocking write would hold) and one that reads at a
// steady pace, on three streams of one host: every send goes through, the paced one gets every byte while the
// others read nothing, and the stalled ones, still subscribed, get every byte once they read.
TEST(SlowSubscriber, AStalledOneHoldsUpNeitherTheRuntimeNorAPacedOne) {
  auto started = start_net_host(NetHostConfig{});
  ASSERT_TRUE(started) << started.error().message;
  NetHostPtr host = *started;
  const uint64_t conn = host->dial_loopback().first;
  Pair pairs[3] = {open_pair(host, conn), open_pair(host, conn), open_pair(host, conn)};
  PacedClient stalled[2] = {PacedClient(0ms, nullptr, true), PacedClient(0ms, nullptr, true)};
  PacedClient paced(2ms, [](size_t) { return true; });
  ipc::ClientWriterPtr writers[3] = {stalled[0].writer, stalled[1].writer, paced.writer};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(host->subscribe_stream(pairs[i].log, writers[i], 0));

  // Far more than the clients' socket buffers hold; well within what a log keeps.
  std::string sent;
  for (int round = 0; round < 64; ++round) {
    const std::vector<uint8_t> chunk(16384, static_cast<uint8_t>('a' + round % 26));
    sent.append(chunk.begin(), chunk.end());
    for (const auto& p : pairs) ASSERT_TRUE(host->send_stream(p.send, chunk, false)) << round;
  }
  for (const auto& p : pairs) ASSERT_TRUE(host->send_stream(p.send, {}, true));

  EXPECT_EQ(stream_bytes(paced.until(is_eof)), sent);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto log = log_of(host, pairs[i].log);
    ASSERT_TRUE(eventually([&] { return log->finished(); }));
    ASSERT_LE(log->next_seq(), kStreamLogCapacity) << "the log could not keep the whole stream";
    EXPECT_TRUE(log->subscribed());
    stalled[i].start();
    EXPECT_EQ(stream_bytes(stalled[i].until(is_eof)), sent);
  }
}

// The pump threads of this process, by their name.
size_t pump_threads() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const int fd = ::open((task.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a thread that has just ended
    n += testing_support::read_whole_fd(fd) == std::string(kPumpThreadName) + "\n";
    ::close(fd);
  }
  return n;
}

void pumps_become(size_t n) {
  EXPECT_TRUE(eventually([&] { return pump_threads() == n; })) << pump_threads() << " pumps, not " << n;
}

struct PumpCase {
  const char* name;
  std::function<void()> run;  // starts subscriptions and ends them, checking the pumps with pumps_become
};

TEST(SlowSubscriber, APumpEndsWithItsSubscription) {
  const uint8_t byte[] = {'x'};
  const PumpCase cases[] = {
      {"replaced, then detached",
       [&] {
         StreamLog log(1);
         FrameSink first, second;
         log.attach(first.writer, 0);
         pumps_become(1);
         log.attach(second.writer, 0);
         log.append(byte);
         second.until(kData, "seq", 0);
         log.detach(second.writer.get());
         pumps_become(0);
         // The replaced one is sent nothing more, no notice either.
         EXPECT_EQ(first.count("error"), 0u);
         EXPECT_EQ(first.count(kData), 0u);
       }},
      {"detached from presence",
       [&] {
         PresenceLog log;
         FrameSink sub;
         log.attach(sub.writer, 0);
         pumps_become(1);
         EXPECT_TRUE(log.detach(sub.writer.get()));
         pumps_become(0);
       }},
      {"the log goes",
       [&] {
         auto log = std::make_shared<StreamLog>(1);
         FrameSink sub;
         log->attach(sub.writer, 0);
         pumps_become(1);
         log.reset();
         pumps_become(0);
       }},
      {"after the end",
       [&] {
         StreamLog log(1);
         log.append(byte);
         log.finish();
         FrameSink sub;
         log.attach(sub.writer, 0);
         auto frames = sub.until([](const ipc::Envelope& e) { return is_eof(e); });
         EXPECT_EQ(frames.size(), 2u);
         pumps_become(0);
         EXPECT_EQ(sub.count(kEof), 0u) << "a second end";
         EXPECT_FALSE(log.subscribed()) << "a subscription given its end still holds the log";
       }},
      {"blocked on a stalled client whose socket is shut down after its log went",
       [&] {
         auto log = std::make_shared<StreamLog>(1);
         PacedClient stalled(0ms, nullptr, true);
         log->attach(stalled.writer, 0);
         for (int i = 0; i < 16; ++i) log->append(std::vector<uint8_t>(kStreamChunkMax, 'z'));
         pumps_become(1);
         log.reset();
         stalled.close();
         pumps_become(0);
       }},
      {"subscribed again and again by a client whose write is stuck",
       [&] {
         StreamLog log(1);
         PacedClient stalled(0ms, nullptr, true);
         for (int i = 0; i < 16; ++i) log.append(std::vector<uint8_t>(kStreamChunkMax, 'z'));
         for (int i = 0; i < 100; ++i) log.attach(stalled.writer, 0);
         pumps_become(1);
         stalled.close();
         pumps_become(0);
       }},
      {"replaced while it waits behind a stuck write of its client",
       [&] {
         StreamLog log(1);
         PacedClient stalled(0ms, nullptr, true);
         FrameSink other;
         for (int i = 0; i < 16; ++i) log.append(std::vector<uint8_t>(kStreamChunkMax, 'z'));
         log.attach(stalled.writer, 0);
         pumps_become(1);
         // Its send under way: a replaced pump finishes the send it is in, and writes nothing more.
         ASSERT_TRUE(eventually([&] { return stalled.unread() > 0; }));
         log.attach(other.writer, 0);
         ASSERT_TRUE(eventually([&] { return other.count(kData) == 16; }));
         // The first pump is still in its send; the second one waits for its turn behind it.
         log.attach(stalled.writer, 0);
         pumps_become(2);
         log.attach(other.writer, 0);
         ASSERT_TRUE(eventually([&] { return other.count(kData) == 32; }));
         // The replaced second one gives up its turn behind the stuck send.
         pumps_become(2);
         log.detach(other.writer.get());
         stalled.close();
         pumps_become(0);
       }},
      {"subscribed again and again while far behind, its write stuck",
       [&] {
         StreamLog log(1, 4);
         PacedClient stalled(0ms, nullptr, true);
         for (int i = 0; i < 4; ++i) log.append(std::vector<uint8_t>(kStreamChunkMax, 'z'));
         for (int round = 0; round < 10; ++round) {
           log.attach(stalled.writer, 0);
           // The first pump's send stays stuck; each subscribe moves that pump.
           if (round == 0) {
             ASSERT_TRUE(eventually([&] { return stalled.unread() > 0; }));
           }
           for (int i = 0; i < 8; ++i) log.append(std::vector<uint8_t>(kStreamChunkMax, 'z'));
           ASSERT_TRUE(log.subscribed());
         }
         pumps_become(1);
         stalled.close();
         pumps_become(0);
       }},
      {"the host stops",
       [&] {
         auto started = start_net_host(NetHostConfig{});
         ASSERT_TRUE(started) << started.error().message;
         NetHostPtr host = std::move(*started);
         auto pair = open_pair(host, host->dial_loopback().first);
         FrameSink stream_sub, presence_sub;
         ASSERT_TRUE(host->subscribe_stream(pair.log, stream_sub.writer, 0));
         host->subscribe_presence(presence_sub.writer, 0);
         pumps_become(2);
         host.reset();
         pumps_become(0);
       }},
  };
  ASSERT_TRUE(eventually([] { return pump_threads() == 0; })) << "a pump of an earlier test never ended";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    pumps_become(0);
  }
}

}  // namespace
}  // namespace kiv::net
