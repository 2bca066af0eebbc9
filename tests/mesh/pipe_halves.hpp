// Test set-up of the mesh suites: proof-stream halves over one end of an in-memory duplex pipe (recording
// their writes, optionally cutting them up), and the runner of two exchange sides (or a side and a scripted
// peer) at once on a runtime, each wait bounded.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/mesh/exchange.hpp"
#include "kiv/runtime/pipe.hpp"
#include "kiv/runtime/runtime.hpp"
#include "kiv/runtime/time.hpp"
#include "support/test_runtime.hpp"

namespace kiv::mesh::testing {

using namespace std::chrono_literals;

// Records the bytes of every write call and counts the reads of the pipe. With `cuts`, a write goes to the pipe in pieces of those sizes in
// turn (the last repeats), a pause between pieces, so the peer finds frames cut at odd places.
class PipeHalves final : public RecvHalf, public SendHalf {
 public:
  explicit PipeHalves(runtime::PipeEnd end, std::vector<size_t> cuts = {}) : end_(std::move(end)), cuts_(std::move(cuts)) {}
  Task<bool> write_all(std::span<const uint8_t> data) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(data.begin(), data.end());
    }
    for (size_t i = 0; !data.empty(); ++i) {
      const size_t n = cuts_.empty() ? data.size() : std::min(data.size(), cuts_[std::min(i, cuts_.size() - 1)]);
      const IoResult<void> r = co_await end_.writer.write_all(data.first(n));
      if (!r) co_return false;
      data = data.subspan(n);
      if (!data.empty()) co_await runtime::sleep_for(50us);
    }
    co_return true;
  }
  Task<void> finish() override {
    end_.writer.shutdown();
    co_return;
  }
  // Drops both directions, as a peer that goes away does.
  void drop() { end_ = {}; }
  std::vector<std::vector<uint8_t>> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 protected:
  Task<size_t> read_some(std::span<uint8_t> buf) override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    const IoResult<size_t> n = co_await end_.reader.read(buf);
    co_return n ? *n : 0;
  }

 private:
  runtime::PipeEnd end_;
  const std::vector<size_t> cuts_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> writes_;
  size_t reads_ = 0;
};

using Halves = std::shared_ptr<PipeHalves>;
using SideResult = std::optional<ProvenSet>;

class PipeTest : public testing_support::RuntimeFixture {
 protected:
  // The halves of both ends, each end's writes cut by `cuts` (see PipeHalves).
  std::pair<Halves, Halves> pipe(const std::vector<size_t>& cuts = {}) {
    auto [a, b] = runtime::duplex_pipe(rt_->executor());
    return {std::make_shared<PipeHalves>(std::move(a), cuts), std::make_shared<PipeHalves>(std::move(b), cuts)};
  }

  // Starts `task` on the runtime; its result arrives in the future.
  template <class T>
  std::future<T> start(std::function<Task<T>()> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    runtime::spawn(
        rt_->executor(),
        [](std::function<Task<T>()> task, std::shared_ptr<std::promise<T>> promise) -> Task<void> {
          promise->set_value(co_await task());
        }(std::move(task), promise),
        "test task");
    return fut;
  }

  template <class T>
  T await(std::future<T>& fut) {
    if (fut.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      return T{};  // the task owns what it uses; the runtime's teardown ends it
    }
    return fut.get();
  }

  // Both real sides over one pipe: the dialer's result, then the acceptor's.
  std::pair<SideResult, SideResult> exchange(ExchangeSide dialer, ExchangeSide acceptor) {
    auto [d, a] = pipe();
    return exchange_on(d, a, std::move(dialer), std::move(acceptor));
  }

  std::pair<SideResult, SideResult> exchange_on(Halves d, Halves a, ExchangeSide dialer, ExchangeSide acceptor) {
    auto fd = start<SideResult>([d, dialer]() { return seed_proof_dialer(*d, *d, dialer); });
    auto fa = start<SideResult>([a, acceptor]() { return seed_proof_acceptor(*a, *a, acceptor); });
    auto rd = await(fd);
    auto ra = await(fa);
    return {rd, ra};
  }
};

inline std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

inline std::vector<uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> be32(uint32_t v) {
  return bytes({int(v >> 24 & 0xff), int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)});
}

inline std::vector<uint8_t> be64(uint64_t v) { return cat({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }

// How many whole frames each write carried, in order; 0 for a write that does not end where a frame ends.
inline std::vector<size_t> frames_per_write(const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<size_t> out;
  for (const auto& w : writes) {
    size_t at = 0, frames = 0;
    for (; at + 4 <= w.size(); ++frames)
      at += 4 + (size_t(w[at]) << 24 | size_t(w[at + 1]) << 16 | size_t(w[at + 2]) << 8 | w[at + 3]);
    out.push_back(at == w.size() ? frames : 0);
  }
  return out;
}

inline std::vector<uint8_t> filled(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

}  // namespace kiv::mesh::testing
