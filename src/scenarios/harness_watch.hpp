// What the harness knows about the scenarios that are running, for the two reports that cannot wait until a
// scenario ends: a scenario that keeps running for long, and a fatal signal that ends the whole process (the
// verdicts and captured output would otherwise die with it, leaving only the "running N scenarios" line).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "scenarios/harness.hpp"

namespace kiv::scenarios {

// Where the fatal-signal report goes, and the capture it reads from (capture_fd -1 when nothing is captured).
struct BoardOutput {
  int report_fd = -1;
  Format format = Format::Pretty;
  int capture_fd = -1;
  int saved_out = -1;  // the process's stdout and stderr before the capture took them over
  int saved_err = -1;
};

// One slot per worker thread, naming the scenario it runs. Slots are lock-free atomics because the fatal-signal
// handler reads them. While a board is armed, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT first write the
// names of the running scenarios and the output captured since the earliest of them started, then kill the
// process with the same signal. One board is armed at a time.
class RunBoard {
 public:
  RunBoard(std::span<const Scenario* const> chosen, size_t workers, BoardOutput out);
  ~RunBoard();
  RunBoard(const RunBoard&) = delete;
  RunBoard& operator=(const RunBoard&) = delete;

  void arm();
  void disarm();

  void started(size_t worker, size_t index, uint64_t capture_from);
  void finished(size_t worker);

  static constexpr size_t kIdle = SIZE_MAX;
  size_t running(size_t worker) const { return slots_[worker].load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point started_at(size_t index) const;
  size_t workers() const { return workers_; }
  const Scenario& scenario(size_t index) const { return *chosen_[index]; }

  // The report itself; async-signal-safe.
  void dump(int sig) const;

 private:
  std::span<const Scenario* const> chosen_;
  size_t workers_;
  BoardOutput out_;
  std::unique_ptr<std::atomic<size_t>[]> slots_;
  std::unique_ptr<std::atomic<uint64_t>[]> from_;
  std::unique_ptr<std::atomic<int64_t>[]> started_ns_;
  bool armed_ = false;
  struct sigaction saved_[5] {};
};

// An alternate signal stack for the calling thread while it lives, so the report is written even when a
// scenario overflows its stack. The thread's previous alternate stack comes back on destruction.
class AltStack {
 public:
  AltStack();
  ~AltStack();
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  std::unique_ptr<char[]> stack_;
  stack_t previous_{};
  bool installed_ = false;
};

// "scenario NAME has been running for over 60 seconds": written through `write` once for every scenario that
// is still running `after` its start. Runs a thread of its own from construction to destruction.
class SlowWatch {
 public:
  SlowWatch(const RunBoard& board, size_t scenarios, std::chrono::milliseconds after, Format format,
            std::function<void(std::string_view)> write);
  ~SlowWatch();
  SlowWatch(const SlowWatch&) = delete;
  SlowWatch& operator=(const SlowWatch&) = delete;

 private:
  void loop(size_t scenarios);

  const RunBoard& board_;
  std::chrono::milliseconds after_;
  Format format_;
  std::function<void(std::string_view)> write_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// "60 seconds", "1 second", "250 milliseconds".
std::string describe_duration(std::chrono::milliseconds d);

// A JSON string literal of `text`; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace kiv::scenarios
