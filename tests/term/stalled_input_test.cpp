// A child that prints cursor-position queries while it does not read its input: the input writer stalls on a
// full console, and the reader must go on reading output and keep the answers until the console takes them.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/term/pty.hpp"
#include "kiv/term/reader.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace kiv::term {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::eventually;

// Keeps the tail of the output, enough to find a result line. Shared with the sink: the reader thread may
// still deliver a last chunk after the test has returned.
class Tail : public std::enable_shared_from_this<Tail> {
 public:
  OutputSink sink() {
    return [self = shared_from_this(), this](std::span<const uint8_t> chunk) {
      std::lock_guard lock(mu_);
      text_.append(chunk.begin(), chunk.end());
      if (text_.size() > 65536) text_.erase(0, text_.size() - 65536);
      cv_.notify_all();
    };
  }
  std::optional<std::string> wait_match(const std::regex& re, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    std::smatch m;
    if (!cv_.wait_for(lock, limit, [&] { return std::regex_search(text_, m, re); })) return std::nullopt;
    return m.str(0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Input the child does not read: written on a thread of its own, since it cannot finish until the child reads.
class InputThread {
 public:
  InputThread(std::shared_ptr<PtySession> s, std::string bytes)
      : s_(std::move(s)), bytes_(std::move(bytes)), t_([this] {
          auto r = s_->write(std::span(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()));
          ok_ = r.has_value();
          done_ = true;
        }) {}
  ~InputThread() {
    if (t_.joinable()) t_.join();
  }
  bool done() const { return done_.load(); }
  bool ok() const { return ok_.load(); }

 private:
  std::shared_ptr<PtySession> s_;
  std::string bytes_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ok_{false};
  std::thread t_;
};

class StalledInputTest : public ::testing::Test {
 protected:

  std::shared_ptr<PtySession> spawn(const std::string& script) {
    auto s = PtySession::spawn("/bin/sh", {"-c", script}, term_size(24, 80), dir_.string(), {});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return s ? *s : nullptr;
  }

  testing_support::TempDir tmp_{"kiv-term-stall"};
  std::filesystem::path dir_ = tmp_.path();
};

// The child never reads: half a megabyte of input fills the console and the write stalls for good. Output and
// answers keep going, and a kill ends the child and the stalled write alike.
TEST_F(StalledInputTest, OutputKeepsFlowingAndKillEndsTheStalledWrite) {
  auto s = spawn("stty raw -echo; while :; do printf '\\033[6n'; seq 1 300; done");
  ASSERT_TRUE(s);
  auto tail = std::make_shared<Tail>();
  auto reader = start_output_reader(*s, tail->sink());
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(eventually([&] { return reader->dsr_replies->load() > 0; }));

  InputThread input(s, std::string(500 * 1024, 'x'));
  // The console is full once an answer has to wait for room.
  ASSERT_TRUE(eventually([&] { return s->writer()->answers_pending(); })) << "the console never filled";
  const uint64_t bytes_at_stall = reader->bytes_read->load();
  const uint64_t queries_at_stall = reader->dsr_replies->load();
  EXPECT_TRUE(eventually([&] { return reader->bytes_read->load() > bytes_at_stall + 256 * 1024; }))
      << "output stopped behind the stalled input";
  EXPECT_GT(reader->dsr_replies->load(), queries_at_stall);
  EXPECT_FALSE(input.done());

  s->kill();
  EXPECT_EQ(s->wait().value_or(0), 128u + 9);
  EXPECT_TRUE(eventually([&] { return input.done(); })) << "the stalled write outlived the child";
  EXPECT_FALSE(input.ok());
}

// Answers queued while the console was full reach the child once it reads, each one whole and all of them
// inside the input stream, while every input byte still arrives.
TEST_F(StalledInputTest, QueuedAnswersReachTheChildWholeOnceItReads) {
  const std::string go = (dir_ / "go").string();
  auto s = spawn("stty raw -echo; echo READY; while [ ! -e '" + go +
                 "' ]; do printf '\\033[6n'; seq 1 300; done; "
                 "head -n 1 | awk '{ ok = ($0 ~ /^(x|\\033\\[1;1R)*$/); x = gsub(/x/, \"\"); "
                 "a = gsub(/\\033\\[1;1R/, \"\"); printf \"RESULT ok=%d x=%d answers=%d.\", ok, x, a; exit }'; "
                 "while :; do sleep 1; done");
  ASSERT_TRUE(s);
  auto tail = std::make_shared<Tail>();
  auto reader = start_output_reader(*s, tail->sink());
  ASSERT_TRUE(reader.has_value());

  // Input sent before the console is raw would meet the line discipline's line limit.
  ASSERT_TRUE(tail->wait_match(std::regex("READY")).has_value());
  constexpr size_t kInput = 500 * 1024;
  InputThread input(s, std::string(kInput, 'x') + "\n");
  ASSERT_TRUE(eventually([&] { return s->writer()->answers_pending(); })) << "the console never filled";
  ASSERT_TRUE(eventually([&] { return reader->dsr_replies->load() > 10; }));
  ::close(::open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

  auto result = tail->wait_match(std::regex("RESULT ok=(\\d) x=(\\d+) answers=(\\d+)\\."));
  ASSERT_TRUE(result.has_value()) << "the child never read its input";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*result, m, std::regex("ok=(\\d) x=(\\d+) answers=(\\d+)")));
  EXPECT_EQ(m[1].str(), "1") << "an answer was split, or something else came in: " << *result;
  EXPECT_EQ(std::stoull(m[2].str()), kInput);
  const uint64_t answers = std::stoull(m[3].str());
  EXPECT_GT(answers, 0u);
  EXPECT_LE(answers, reader->dsr_replies->load());
  EXPECT_TRUE(eventually([&] { return input.done(); }));
  EXPECT_TRUE(input.ok());
  s->kill();
  EXPECT_EQ(s->wait().value_or(0), 128u + 9);
}

}  // namespace
}  // namespace kiv::term
